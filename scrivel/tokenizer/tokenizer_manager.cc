/*
 * Builds the default analyzers and serves them by name from a map shared between copies of a
 * manager. Registration takes the lock exclusively and lookup takes it shared, handing out a copy
 * so that the caller tokenizes without holding the lock.
 */
#include "scrivel/tokenizer/tokenizer_manager.h"

#include <mutex>
#include <utility>

#include "scrivel/tokenizer/lower_caser.h"
#include "scrivel/tokenizer/raw_tokenizer.h"
#include "scrivel/tokenizer/remove_long.h"
#include "scrivel/tokenizer/simple_tokenizer.h"
#include "scrivel/tokenizer/stemmer.h"
#include "scrivel/tokenizer/whitespace_tokenizer.h"

namespace scrivel::tokenizer {
namespace {

// Longer tokens are mostly noise (hashes, glued words, base64) and would
// bloat the term dictionary.
constexpr std::uint64_t DEFAULT_TOKEN_LENGTH_LIMIT = 40;

}  // namespace

TokenizerManager::TokenizerManager() : tokenizers_(std::make_shared<Registry>()) {
  register_("raw", TextAnalyzer(RawTokenizer()));
  register_("default", TextAnalyzer::builder(SimpleTokenizer())
                           .filter(RemoveLongFilter(DEFAULT_TOKEN_LENGTH_LIMIT))
                           .filter(LowerCaser())
                           .build());
  // The order matters: the length limit sees the source's bytes before lower-casing can change
  // their number, and the stemmer gets lower-cased words.
  register_("en_stem", TextAnalyzer::builder(SimpleTokenizer())
                           .filter(RemoveLongFilter(DEFAULT_TOKEN_LENGTH_LIMIT))
                           .filter(LowerCaser())
                           .filter(Stemmer(Language::English))
                           .build());
  register_("whitespace", TextAnalyzer(WhitespaceTokenizer()));
}

void TokenizerManager::register_(std::string_view name, TextAnalyzer analyzer) {
  std::unique_lock guard(tokenizers_->lock);
  // Copies handed out earlier are independent and keep working after their name is replaced.
  tokenizers_->analyzers.insert_or_assign(std::string(name), std::move(analyzer));
}

std::optional<TextAnalyzer> TokenizerManager::get(std::string_view name) const {
  std::shared_lock guard(tokenizers_->lock);
  // The transparent hash and equality let a string_view be looked up without building a
  // std::string.
  const auto found = tokenizers_->analyzers.find(name);
  if (found == tokenizers_->analyzers.end()) return std::nullopt;
  // The copy is made before the guard is released, so register_ cannot replace the analyzer
  // halfway through.
  return found->second;
}

}  // namespace scrivel::tokenizer
