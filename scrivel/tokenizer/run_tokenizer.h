// A tokenizer whose tokens are the maximal runs of one class of characters;
// every other character separates tokens and belongs to none. Tokens keep the
// source's bytes and carry their byte offsets.
//
// `Runs` supplies the character class as
//   static bool next_run(std::string_view text, std::size_t* next,
//                        std::size_t* start, std::size_t* end);
// which finds the first run at or after byte *next, stores its bounds, moves
// *next past it and the one separator that ends it, and returns false when
// the text holds no further run.
#pragma once

#include <cstddef>
#include <string_view>

#include "scrivel/tokenizer_api/token_stream.h"

namespace scrivel::tokenizer {

template <typename Runs>
class RunTokenStream final : public tokenizer_api::TokenStream {
 public:
  // `token` is the tokenizer's scratch token, already reset.
  RunTokenStream(std::string_view text, tokenizer_api::Token* token) : text_(text), token_(token) {}

  bool advance() override {
    token_->text.clear();
    ++token_->position;  // wraps from the fresh token's largest value to 0
    std::size_t start;
    std::size_t end;
    if (!Runs::next_run(text_, &chars_, &start, &end)) return false;
    token_->offset_from = start;
    token_->offset_to = end;
    token_->text.append(text_.substr(start, end - start));
    return true;
  }
  const tokenizer_api::Token& token() const override { return *token_; }
  tokenizer_api::Token& token_mut() override { return *token_; }

 private:
  std::string_view text_;
  std::size_t chars_ = 0;  // byte offset of the next character to read
  tokenizer_api::Token* token_;
};

template <typename Runs>
class RunTokenizer {
 public:
  using Stream = RunTokenStream<Runs>;

  Stream token_stream(std::string_view text) {
    token_.reset();
    return Stream(text, &token_);
  }

 private:
  tokenizer_api::Token token_;
};

}  // namespace scrivel::tokenizer
