// Opens arbitrary bytes as a columnar file and reads every column every way.
// Damaged input may only end in IoError (or the Panic of a value position
// beyond a column, which the readers raise instead of reading outside).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scrivel/columnar/column.h"
#include "scrivel/columnar/columnar_reader.h"
#include "scrivel/common/panic.h"

namespace {

using namespace scrivel::columnar;

template <typename T>
void read_column(const Column<T>& column, std::uint32_t num_docs) {
  const std::uint32_t rows = num_docs < 4096 ? num_docs : 4096;
  for (std::uint32_t row = 0; row < rows; ++row) {
    const RowRange r = column.index().value_row_ids(row);
    for (std::uint32_t p = r.start; p < r.end && p < column.num_values(); ++p) (void)column.values()->get_val(p);
  }
  if (column.num_values() > 0) {
    const T lo = column.values()->min_value();
    const T hi = column.values()->max_value();
    (void)column.get_docids_for_value_range({lo, hi}, {0, rows});
  }
}

void read_dynamic(const DynamicColumn& column, std::uint32_t num_docs) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, BytesColumn>) {
          read_column(c.term_ord_column(), num_docs);
          (void)c.ord_to_bytes(0);
        } else if constexpr (std::is_same_v<C, StrColumn>) {
          read_column(c.bytes_column().term_ord_column(), num_docs);
        } else {
          read_column(c, num_docs);
        }
      },
      column.variant());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const ColumnarReader reader =
        ColumnarReader::open(scrivel::common::FileSlice::from_vec(std::vector<std::uint8_t>(data, data + size)));
    for (const auto& [name, handle] : reader.iter_columns()) {
      try {
        read_dynamic(handle.open(), reader.num_docs());
        read_column(handle.open_u64_lenient(), reader.num_docs());
      } catch (const scrivel::common::IoError&) {
      } catch (const scrivel::common::Panic&) {
      }
    }
  } catch (const scrivel::common::IoError&) {
  }
  return 0;
}
