// Document numbers within a segment and the value that marks the end of a
// document sequence.
#pragma once

#include <cstdint>

namespace scrivel::postings {

using DocId = std::uint32_t;

// Past the last document; every real document id is below it.
inline constexpr DocId END_OF_DOCS = 2'147'483'647;

}  // namespace scrivel::postings
