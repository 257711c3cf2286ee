// Splits text at ASCII whitespace: tab, line feed, form feed, carriage return
// and space. Every other character, U+000B and non-ASCII spaces included,
// belongs to a token.
#pragma once

#include <cstddef>
#include <string_view>

#include "scrivel/tokenizer_api/token_stream.h"

namespace scrivel::tokenizer {

class WhitespaceTokenStream final : public tokenizer_api::TokenStream {
 public:
  // `token` is the tokenizer's scratch token, already reset.
  WhitespaceTokenStream(std::string_view text, tokenizer_api::Token* token) : text_(text), token_(token) {}

  bool advance() override;
  const tokenizer_api::Token& token() const override { return *token_; }
  tokenizer_api::Token& token_mut() override { return *token_; }

 private:
  std::string_view text_;
  std::size_t chars_ = 0;  // byte offset of the next character to read
  tokenizer_api::Token* token_;
};

class WhitespaceTokenizer {
 public:
  using Stream = WhitespaceTokenStream;

  WhitespaceTokenStream token_stream(std::string_view text) {
    token_.reset();
    return WhitespaceTokenStream(text, &token_);
  }

 private:
  tokenizer_api::Token token_;
};

}  // namespace scrivel::tokenizer
