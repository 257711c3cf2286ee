// Splits text into maximal runs of alphanumeric characters (see
// is_alphanumeric); every other character separates tokens and belongs to
// none. Tokens keep the source's bytes and carry their byte offsets.
#pragma once

#include <cstddef>
#include <string_view>

#include "scrivel/tokenizer/run_tokenizer.h"

namespace scrivel::tokenizer {

struct AlphanumericRuns {
  static bool next_run(std::string_view text, std::size_t* next, std::size_t* start,
                       std::size_t* end);
};

using SimpleTokenStream = RunTokenStream<AlphanumericRuns>;
using SimpleTokenizer = RunTokenizer<AlphanumericRuns>;

}  // namespace scrivel::tokenizer
