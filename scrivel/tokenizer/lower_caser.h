// Lower-cases every token's text: ASCII in place, anything else code point by
// code point through the Unicode mapping (see append_lowercase). Offsets and
// positions stay those of the wrapped tokenizer.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "scrivel/tokenizer/unicode.h"
#include "scrivel/tokenizer_api/tokenizer.h"

namespace scrivel::tokenizer {

// Lower-cases `token_text`. Non-ASCII text is written into `buffer`, which
// then trades places with the token's text, so that neither string allocates
// once both have grown.
void lowercase_token_text(std::string* token_text, std::string* buffer);

template <class Tail>
class LowerCaserTokenStream final : public tokenizer_api::TokenStream {
 public:
  LowerCaserTokenStream(std::string* buffer, Tail tail) : buffer_(buffer), tail_(std::move(tail)) {}

  bool advance() override {
    if (!tail_.advance()) return false;
    lowercase_token_text(&tail_.token_mut().text, buffer_);
    return true;
  }
  const tokenizer_api::Token& token() const override { return tail_.token(); }
  tokenizer_api::Token& token_mut() override { return tail_.token_mut(); }

 private:
  std::string* buffer_;  // the filter's buffer, borrowed
  Tail tail_;
};

template <tokenizer_api::Tokenizer Inner>
class LowerCaserFilter {
 public:
  using Stream = LowerCaserTokenStream<typename Inner::Stream>;

  explicit LowerCaserFilter(Inner tokenizer) : tokenizer_(std::move(tokenizer)) {}

  Stream token_stream(std::string_view text) {
    buffer_.clear();
    return Stream(&buffer_, tokenizer_.token_stream(text));
  }

 private:
  Inner tokenizer_;
  std::string buffer_;  // reused by the streams for Unicode lower-casing
};

class LowerCaser {
 public:
  template <tokenizer_api::Tokenizer Inner>
  LowerCaserFilter<Inner> transform(Inner inner) const {
    return LowerCaserFilter<Inner>(std::move(inner));
  }
};

}  // namespace scrivel::tokenizer
