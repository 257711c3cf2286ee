// Splits text into maximal runs of alphanumeric characters (see
// is_alphanumeric); every other character separates tokens and belongs to
// none. Tokens keep the source's bytes and carry their byte offsets.
#pragma once

#include <cstddef>
#include <string_view>

#include "scrivel/tokenizer_api/token_stream.h"

namespace scrivel::tokenizer {

class SimpleTokenStream final : public tokenizer_api::TokenStream {
 public:
  // `token` is the tokenizer's scratch token, already reset.
  SimpleTokenStream(std::string_view text, tokenizer_api::Token* token) : text_(text), token_(token) {}

  bool advance() override;
  const tokenizer_api::Token& token() const override { return *token_; }
  tokenizer_api::Token& token_mut() override { return *token_; }

 private:
  std::string_view text_;
  std::size_t chars_ = 0;  // byte offset of the next character to read
  tokenizer_api::Token* token_;
};

class SimpleTokenizer {
 public:
  using Stream = SimpleTokenStream;

  SimpleTokenStream token_stream(std::string_view text) {
    token_.reset();
    return SimpleTokenStream(text, &token_);
  }

 private:
  tokenizer_api::Token token_;
};

}  // namespace scrivel::tokenizer
