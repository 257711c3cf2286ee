// Merging the columnar files of several segments into the file of the merged
// segment, column by column, without materializing any merged column: the
// merged column index and the merged values are re-iterable sources that the
// serializers walk (twice for the values: estimate, then write).
//
// Row order: Stack lays the segments end to end (nothing deleted); Shuffled
// lists the surviving rows explicitly, segment by segment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "scrivel/columnar/column_index.h"
#include "scrivel/columnar/column_type.h"
#include "scrivel/columnar/columnar_reader.h"
#include "scrivel/common/bitset.h"
#include "scrivel/common/io.h"

namespace scrivel::columnar {

struct RowAddr {
  std::uint32_t segment_ord = 0;
  std::uint32_t row_id = 0;
};

struct StackMergeOrder {
  std::vector<std::uint32_t> cumulated_row_ids;  // running sum of num_docs, inclusive

  static StackMergeOrder stack(std::span<const std::shared_ptr<const ColumnarReader>> readers);
  std::uint32_t offset(std::size_t segment) const { return segment == 0 ? 0 : cumulated_row_ids[segment - 1]; }
};

struct ShuffleMergeOrder {
  std::vector<RowAddr> new_row_id_to_old_row_id;                 // one per merged row
  std::vector<std::optional<common::ReadOnlyBitSet>> alive_bitsets;  // per segment; none: all alive
};

class MergeRowOrder {
 public:
  MergeRowOrder(StackMergeOrder order) : order_(std::move(order)) {}  // NOLINT: implicit by design
  MergeRowOrder(ShuffleMergeOrder order) : order_(std::move(order)) {}  // NOLINT
  std::uint32_t num_rows() const;
  const StackMergeOrder* stack() const { return std::get_if<StackMergeOrder>(&order_); }
  const ShuffleMergeOrder* shuffled() const { return std::get_if<ShuffleMergeOrder>(&order_); }

 private:
  std::variant<StackMergeOrder, ShuffleMergeOrder> order_;
};

// The merged index of one column (one input per segment, Empty where the
// segment lacks it). The result refers to both arguments, which must outlive it.
SerializableColumnIndex merge_column_index(const std::vector<ColumnIndex>& columns, const MergeRowOrder& order);

// Writes the merged columnar file. `required_columns` (name, type) are
// written even when no segment has them. Throws IoError: InvalidInput for
// conflicting required types or columns that cannot take the required type,
// InvalidData for damaged inputs, and the inputs' and output's errors.
void merge_columnar(std::span<const std::shared_ptr<const ColumnarReader>> columnar_readers,
                    std::span<const std::pair<std::string, ColumnType>> required_columns, const MergeRowOrder& merge_row_order,
                    common::Write* output);

}  // namespace scrivel::columnar
