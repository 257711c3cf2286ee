// Searches a small committed text index with arbitrary bytes as the query
// and as the limit. StoreError is the only acceptable failure, and no search
// returns more hits than its limit or than there are documents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "src/text/text_index.h"
#include "src/vector/error/store_error.h"

namespace {

ruvonex::text::TextIndex& shared_index() {
  static ruvonex::text::TextIndex index = [] {
    auto opened = ruvonex::text::TextIndex::open_in_memory_with_config({15});
    opened.index_document("a", "the quick brown fox jumps over the lazy dog");
    opened.index_document("b", "quick quick thinking");
    opened.index_document("new york", "a city with 8 million people and 1 big apple");
    opened.index_document("d", "");
    opened.commit();
    return opened;
  }();
  return index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t limit = data[0] % 8;  // 0 included: refused with an error
  const std::string_view query(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    const auto hits = shared_index().search(query, limit);
    if (hits.size() > limit || hits.size() > 4) std::abort();
  } catch (const ruvonex::vector::error::StoreError&) {
  }
  return 0;
}
