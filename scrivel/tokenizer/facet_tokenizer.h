// Splits a facet's encoded path (segments separated by the byte 0) into the
// root and every ancestor path, ending with the full path: for the segments
// a, b, c the texts are "", "a", "a\0b", "a\0b\0c". Every token has position
// 0 and offsets 0 and 0.
#pragma once

#include <cstddef>
#include <string_view>

#include "scrivel/tokenizer_api/token_stream.h"

namespace scrivel::tokenizer {

class FacetTokenStream final : public tokenizer_api::TokenStream {
 public:
  // `text` is the encoded facet; `token` the tokenizer's token, position 0.
  FacetTokenStream(std::string_view text, tokenizer_api::Token* token) : text_(text), token_(token) {}

  bool advance() override;
  const tokenizer_api::Token& token() const override { return *token_; }
  tokenizer_api::Token& token_mut() override { return *token_; }

 private:
  enum class State {
    RootFacetNotEmitted,
    UpToPosition,  // cursor_ is the byte offset reached in text_
    Terminated,
  };

  State state_ = State::RootFacetNotEmitted;
  std::size_t cursor_ = 0;
  std::string_view text_;
  tokenizer_api::Token* token_;
};

class FacetTokenizer {
 public:
  using Stream = FacetTokenStream;

  // `text` is the facet's encoded form.
  FacetTokenStream token_stream(std::string_view text) {
    token_.reset();
    token_.position = 0;
    return FacetTokenStream(text, &token_);
  }

 private:
  tokenizer_api::Token token_;
};

}  // namespace scrivel::tokenizer
