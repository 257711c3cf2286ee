// Drops the tokens whose text is `length_limit` bytes or longer, as the
// wrapped tokenizer produced it. A dropped token still used up its position.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "scrivel/tokenizer_api/tokenizer.h"

namespace scrivel::tokenizer {

// Filters a token stream by text length. The filter holds the limit, transform binds it to a
// tokenizer, and each stream made from that pulls tokens from the wrapped stream. Tokens are not
// copied: callers see and change the wrapped stream's own token.
template <class Tail>
class RemoveLongFilterStream final : public tokenizer_api::TokenStream {
 public:
  RemoveLongFilterStream(Tail tail, std::uint64_t token_length_limit)
      : tail_(std::move(tail)), token_length_limit_(token_length_limit) {}

  bool advance() override {
    // One call may skip several long tokens, so false means the wrapped stream has ended. With a
    // limit of 5, "abcd" passes and "abcde" is dropped; a limit of 0 drops everything.
    while (tail_.advance()) {
      if (tail_.token().text.size() < token_length_limit_) return true;
    }
    return false;
  }
  const tokenizer_api::Token& token() const override { return tail_.token(); }
  tokenizer_api::Token& token_mut() override { return tail_.token_mut(); }

 private:
  Tail tail_;
  std::uint64_t token_length_limit_;
};

template <tokenizer_api::Tokenizer Inner>
class RemoveLongFilterWrapper {
 public:
  using Stream = RemoveLongFilterStream<typename Inner::Stream>;

  RemoveLongFilterWrapper(Inner inner, std::uint64_t length_limit)
      : inner_(std::move(inner)), length_limit_(length_limit) {}

  Stream token_stream(std::string_view text) { return Stream(inner_.token_stream(text), length_limit_); }

 private:
  Inner inner_;
  std::uint64_t length_limit_;  // in bytes; shorter tokens pass
};

class RemoveLongFilter {
 public:
  explicit RemoveLongFilter(std::uint64_t length_limit) : length_limit_(length_limit) {}

  template <tokenizer_api::Tokenizer Inner>
  RemoveLongFilterWrapper<Inner> transform(Inner inner) const {
    return RemoveLongFilterWrapper<Inner>(std::move(inner), length_limit_);
  }

 private:
  std::uint64_t length_limit_;
};

}  // namespace scrivel::tokenizer
