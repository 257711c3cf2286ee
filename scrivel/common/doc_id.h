// Document numbers within a segment, the value that marks the end of a
// document sequence, and the address of a document within a searcher.
#pragma once

#include <compare>
#include <cstdint>

namespace scrivel::common {

using DocId = std::uint32_t;

// Past the last document; every real document id is below it.
inline constexpr DocId END_OF_DOCS = 2'147'483'647;

// A document in a searcher: the position of its segment reader in the
// searcher, then its number inside that segment. Meaningless for any other
// searcher.
struct DocAddress {
  std::uint32_t segment_ord = 0;
  DocId doc_id = 0;
  auto operator<=>(const DocAddress&) const = default;
};

}  // namespace scrivel::common
