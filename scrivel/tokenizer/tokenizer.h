// Analyzers: a tokenizer followed by token filters, held as one object.
//
//   TextAnalyzer analyzer = TextAnalyzer::builder(SimpleTokenizer())
//                               .filter(RemoveLongFilter(40))
//                               .filter(LowerCaser())
//                               .build();
//   BoxTokenStream stream = analyzer.token_stream(text);
//   while (stream.advance()) use(stream.token());
//
// A stream borrows its analyzer and the text until it is destroyed; the
// analyzer serves one stream at a time. Copies of an analyzer are
// independent: threads each use their own copy.
#pragma once

#include <concepts>
#include <memory>
#include <string_view>
#include <utility>

#include "scrivel/tokenizer_api/tokenizer.h"

namespace scrivel::tokenizer {

// The object form of a tokenizer chain.
class BoxableTokenizer {
 public:
  virtual ~BoxableTokenizer() = default;
  virtual tokenizer_api::BoxTokenStream box_token_stream(std::string_view text) = 0;
  // An independent heap copy, with its own scratch token and buffers.
  virtual std::unique_ptr<BoxableTokenizer> box_clone() const = 0;
};

template <tokenizer_api::Tokenizer T>
class BoxedTokenizer final : public BoxableTokenizer {
 public:
  explicit BoxedTokenizer(T tokenizer) : tokenizer_(std::move(tokenizer)) {}

  tokenizer_api::BoxTokenStream box_token_stream(std::string_view text) override {
    return tokenizer_api::BoxTokenStream(std::make_unique<typename T::Stream>(tokenizer_.token_stream(text)));
  }
  std::unique_ptr<BoxableTokenizer> box_clone() const override { return std::make_unique<BoxedTokenizer>(*this); }

 private:
  T tokenizer_;
};

template <tokenizer_api::Tokenizer T>
class TextAnalyzerBuilder;

class TextAnalyzer {
 public:
  // An analyzer of a tokenizer (or a chain built without the builder). The
  // first constraint keeps copies of an analyzer away from this constructor.
  template <class T>
    requires(!std::same_as<T, TextAnalyzer> && tokenizer_api::Tokenizer<T>)
  explicit TextAnalyzer(T tokenizer) : tokenizer_(std::make_unique<BoxedTokenizer<T>>(std::move(tokenizer))) {}

  template <tokenizer_api::Tokenizer T>
  static TextAnalyzerBuilder<T> builder(T tokenizer);

  TextAnalyzer(const TextAnalyzer& other) : tokenizer_(other.tokenizer_->box_clone()) {}
  TextAnalyzer& operator=(const TextAnalyzer& other) {
    if (this != &other) tokenizer_ = other.tokenizer_->box_clone();
    return *this;
  }
  TextAnalyzer(TextAnalyzer&&) noexcept = default;
  TextAnalyzer& operator=(TextAnalyzer&&) noexcept = default;

  tokenizer_api::BoxTokenStream token_stream(std::string_view text) { return tokenizer_->box_token_stream(text); }

 private:
  std::unique_ptr<BoxableTokenizer> tokenizer_;  // the whole chain; null only after a move
};

// Each filter wraps what was built so far, so the last filter added runs last.
template <tokenizer_api::Tokenizer T>
class TextAnalyzerBuilder {
 public:
  explicit TextAnalyzerBuilder(T tokenizer) : tokenizer_(std::move(tokenizer)) {}

  template <class F>
    requires tokenizer_api::TokenFilter<F, T>
  auto filter(const F& token_filter) && {
    auto wrapped = token_filter.transform(std::move(tokenizer_));
    return TextAnalyzerBuilder<decltype(wrapped)>(std::move(wrapped));
  }

  TextAnalyzer build() && { return TextAnalyzer(std::move(tokenizer_)); }

 private:
  T tokenizer_;
};

template <tokenizer_api::Tokenizer T>
TextAnalyzerBuilder<T> TextAnalyzer::builder(T tokenizer) {
  return TextAnalyzerBuilder<T>(std::move(tokenizer));
}

}  // namespace scrivel::tokenizer
