// Yields the whole text as one token (also the empty text).
#pragma once

#include <string_view>

#include "scrivel/tokenizer_api/token_stream.h"

namespace scrivel::tokenizer {

// Hands out a text as a single token that the tokenizer fills before the stream exists; advancing
// only uses up a flag. The token belongs to the tokenizer, so a new stream overwrites what an
// earlier one shows.
class RawTokenStream final : public tokenizer_api::TokenStream {
 public:
  explicit RawTokenStream(tokenizer_api::Token* token) : token_(token) {}

  bool advance() override {
    const bool result = has_token_;
    has_token_ = false;
    return result;
  }
  const tokenizer_api::Token& token() const override { return *token_; }
  tokenizer_api::Token& token_mut() override { return *token_; }

 private:
  tokenizer_api::Token* token_;
  bool has_token_ = true;
};

class RawTokenizer {
 public:
  using Stream = RawTokenStream;

  RawTokenStream token_stream(std::string_view text) {
    token_.reset();
    // A reset token holds the largest position, meant for streams that increment first; this one
    // never does.
    token_.position = 0;
    token_.offset_to = text.size();
    token_.text.assign(text);
    return RawTokenStream(&token_);
  }

 private:
  tokenizer_api::Token token_;
};

}  // namespace scrivel::tokenizer
