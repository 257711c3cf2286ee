#include "scrivel/tokenizer/whitespace_tokenizer.h"

namespace scrivel::tokenizer {
namespace {

// The separators are all ASCII and no byte of a multi-byte UTF-8 sequence is
// ASCII, so scanning bytes finds the same boundaries as scanning characters.
inline bool is_separator(char byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
}

}  // namespace

bool WhitespaceTokenStream::advance() {
  token_->text.clear();
  ++token_->position;  // wraps from the fresh token's largest value to 0
  const std::size_t length = text_.size();
  while (chars_ < length && is_separator(text_[chars_])) ++chars_;
  if (chars_ >= length) return false;
  const std::size_t start = chars_;
  while (chars_ < length && !is_separator(text_[chars_])) ++chars_;
  const std::size_t end = chars_;
  if (chars_ < length) ++chars_;  // the separator is consumed with the token
  token_->offset_from = start;
  token_->offset_to = end;
  token_->text.append(text_.substr(start, end - start));
  return true;
}

}  // namespace scrivel::tokenizer
