#include "scrivel/tokenizer/lower_caser.h"

#include <utility>

namespace scrivel::tokenizer {

void lowercase_token_text(std::string* token_text, std::string* buffer) {
  // One pass lowers ASCII in place until a non-ASCII byte shows up; the
  // Unicode path then maps the whole text, the lowered prefix mapping to
  // itself.
  for (char& c : *token_text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      buffer->clear();
      buffer->reserve(50);
      append_lowercase(*token_text, buffer);
      std::swap(*token_text, *buffer);
      return;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

}  // namespace scrivel::tokenizer
