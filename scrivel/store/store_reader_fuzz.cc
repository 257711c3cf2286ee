// Opens arbitrary bytes as a document store and reads every document it
// claims, by id and by iteration. Acceptable failures: the IoError of open
// and the ScrivelError of a lookup. Returned documents lie inside their block.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scrivel/error/error.h"
#include "scrivel/store/store_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace scrivel;
  try {
    const auto reader = store::StoreReader::open(
        common::FileSlice::from_vec(std::vector<std::uint8_t>(data, data + size)), 2);
    for (store::DocId doc = 0; doc < 64; ++doc) {
      try {
        (void)reader.get_document_bytes(doc).len();
      } catch (const error::ScrivelError&) {
      }
    }
    try {
      reader.iter_raw(nullptr,
                      [](store::DocId, const common::SharedBytes& bytes) { (void)bytes.len(); });
    } catch (const error::ScrivelError&) {
    }
  } catch (const common::IoError&) {
  }
  return 0;
}
