#include "scrivel/tokenizer/whitespace_tokenizer.h"

namespace scrivel::tokenizer {
namespace {

// The separators are all ASCII and no byte of a multi-byte UTF-8 sequence is
// ASCII, so scanning bytes finds the same boundaries as scanning characters.
inline bool is_separator(char byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
}

}  // namespace

bool NonWhitespaceRuns::next_run(std::string_view text, std::size_t* next, std::size_t* start,
                                 std::size_t* end) {
  const std::size_t length = text.size();
  while (*next < length && is_separator(text[*next])) ++*next;
  if (*next >= length) return false;
  *start = *next;
  while (*next < length && !is_separator(text[*next])) ++*next;
  *end = *next;
  if (*next < length) ++*next;  // the separator is consumed with the run
  return true;
}

}  // namespace scrivel::tokenizer
