// Replaces every token's text by its Snowball stem. The stemmers expect
// lower-cased words, so this filter runs after the lower-caser.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "scrivel/tokenizer_api/tokenizer.h"

struct sb_stemmer;

namespace scrivel::tokenizer {

// The languages with a Snowball stemmer, in their fixed order.
enum class Language : std::uint8_t {
  Arabic,
  Danish,
  Dutch,
  English,
  Finnish,
  French,
  German,
  Greek,
  Hungarian,
  Italian,
  Norwegian,
  Portuguese,
  Romanian,
  Russian,
  Spanish,
  Swedish,
  Tamil,
  Turkish,
};

// One Snowball stemmer over UTF-8. It keeps state between calls, so each
// copy creates a stemmer of its own and one thread uses it at a time.
class SnowballStemmer {
 public:
  explicit SnowballStemmer(Language language);
  SnowballStemmer(const SnowballStemmer& other) : SnowballStemmer(other.language_) {}
  SnowballStemmer& operator=(const SnowballStemmer& other);
  SnowballStemmer(SnowballStemmer&&) noexcept = default;
  SnowballStemmer& operator=(SnowballStemmer&&) noexcept = default;
  ~SnowballStemmer() = default;

  // Writes the stem of `word` into `out`, replacing its content.
  void stem(std::string_view word, std::string* out);

 private:
  struct Delete {
    void operator()(sb_stemmer* stemmer) const;
  };

  Language language_;
  std::unique_ptr<sb_stemmer, Delete> stemmer_;
};

template <class Tail>
class StemmerTokenStream final : public tokenizer_api::TokenStream {
 public:
  StemmerTokenStream(Tail tail, SnowballStemmer* stemmer) : tail_(std::move(tail)), stemmer_(stemmer) {}

  bool advance() override {
    if (!tail_.advance()) return false;
    // The stem lands in the stream's buffer, which then trades places with
    // the token's text: after the first few tokens nothing allocates.
    std::string& text = tail_.token_mut().text;
    stemmer_->stem(text, &buffer_);
    std::swap(text, buffer_);
    return true;
  }
  const tokenizer_api::Token& token() const override { return tail_.token(); }
  tokenizer_api::Token& token_mut() override { return tail_.token_mut(); }

 private:
  Tail tail_;
  SnowballStemmer* stemmer_;  // the filter's stemmer, borrowed
  std::string buffer_;
};

template <tokenizer_api::Tokenizer Inner>
class StemmerFilter {
 public:
  using Stream = StemmerTokenStream<typename Inner::Stream>;

  StemmerFilter(Inner inner, Language stemmer_algorithm)
      : inner_(std::move(inner)), stemmer_algorithm_(stemmer_algorithm), stemmer_(stemmer_algorithm) {}

  Stream token_stream(std::string_view text) { return Stream(inner_.token_stream(text), &stemmer_); }

 private:
  Inner inner_;
  Language stemmer_algorithm_;
  SnowballStemmer stemmer_;  // of stemmer_algorithm_
};

class Stemmer {
 public:
  explicit Stemmer(Language stemmer_algorithm) : stemmer_algorithm_(stemmer_algorithm) {}

  template <tokenizer_api::Tokenizer Inner>
  StemmerFilter<Inner> transform(Inner inner) const {
    return StemmerFilter<Inner>(std::move(inner), stemmer_algorithm_);
  }

 private:
  Language stemmer_algorithm_;
};

}  // namespace scrivel::tokenizer
