#include "scrivel/tokenizer/stemmer.h"

#include <libstemmer.h>

#include <array>
#include <limits>
#include <new>

namespace scrivel::tokenizer {
namespace {

// The Snowball algorithm names, in the order of Language.
constexpr std::array<const char*, 18> ALGORITHMS = {
    "arabic",  "danish",    "dutch",      "english",  "finnish", "french",  "german",  "greek",  "hungarian",
    "italian", "norwegian", "portuguese", "romanian", "russian", "spanish", "swedish", "tamil", "turkish",
};

}  // namespace

void SnowballStemmer::Delete::operator()(sb_stemmer* stemmer) const { sb_stemmer_delete(stemmer); }

SnowballStemmer::SnowballStemmer(Language language)
    : language_(language),
      stemmer_(sb_stemmer_new(ALGORITHMS[static_cast<std::size_t>(language)], nullptr)) {
  // The library is built with every algorithm over UTF-8; a null stemmer can
  // only mean that memory ran out.
  if (!stemmer_) throw std::bad_alloc();
}

SnowballStemmer& SnowballStemmer::operator=(const SnowballStemmer& other) {
  if (this != &other) *this = SnowballStemmer(other.language_);
  return *this;
}

void SnowballStemmer::stem(std::string_view word, std::string* out) {
  // No word of this length exists; the stemmer's int lengths could not hold it.
  if (word.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    out->assign(word);
    return;
  }
  // The stemmer returns a view of its own buffer, valid until its next call:
  // copy it out at once.
  const sb_symbol* result = sb_stemmer_stem(stemmer_.get(), reinterpret_cast<const sb_symbol*>(word.data()),
                                            static_cast<int>(word.size()));
  if (result == nullptr) throw std::bad_alloc();
  out->assign(reinterpret_cast<const char*>(result), static_cast<std::size_t>(sb_stemmer_length(stemmer_.get())));
}

}  // namespace scrivel::tokenizer
