// Splits text at ASCII whitespace: tab, line feed, form feed, carriage return
// and space. Every other character, U+000B and non-ASCII spaces included,
// belongs to a token.
#pragma once

#include <cstddef>
#include <string_view>

#include "scrivel/tokenizer/run_tokenizer.h"

namespace scrivel::tokenizer {

struct NonWhitespaceRuns {
  static bool next_run(std::string_view text, std::size_t* next, std::size_t* start,
                       std::size_t* end);
};

using WhitespaceTokenStream = RunTokenStream<NonWhitespaceRuns>;
using WhitespaceTokenizer = RunTokenizer<NonWhitespaceRuns>;

}  // namespace scrivel::tokenizer
