#include "scrivel/tokenizer/lower_caser.h"

#include <algorithm>

namespace scrivel::tokenizer {

void lowercase_token_text(std::string* token_text, std::string* buffer) {
  const bool ascii = std::all_of(token_text->begin(), token_text->end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    for (char& c : *token_text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return;
  }
  buffer->clear();
  buffer->reserve(50);
  append_lowercase(*token_text, buffer);
  std::swap(*token_text, *buffer);
}

}  // namespace scrivel::tokenizer
