// The analyzers of an index, by name. Every index owns two managers (indexed
// text and fast-field text), both with the default registrations:
//   "raw"         the whole text as one token
//   "default"     SimpleTokenizer, RemoveLongFilter(40), LowerCaser
//   "en_stem"     as "default", then the English Snowball stemmer
//   "whitespace"  WhitespaceTokenizer
// Copies of a manager share one map, which any number of threads may read;
// lookups hand out copies, never the registered analyzer itself.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "scrivel/tokenizer/tokenizer.h"

namespace scrivel::tokenizer {

class TokenizerManager {
 public:
  // A new manager holding exactly the default registrations.
  TokenizerManager();

  // Registers `analyzer` under `name`, replacing any analyzer of that name.
  // (`register` itself is a C++ keyword.)
  void register_(std::string_view name, TextAnalyzer analyzer);

  // A copy of the analyzer registered under exactly `name` (bytes compared,
  // case-sensitive), or nothing.
  std::optional<TextAnalyzer> get(std::string_view name) const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  struct Registry {
    mutable std::shared_mutex lock;  // shared by get, exclusive by register_
    std::unordered_map<std::string, TextAnalyzer, NameHash, std::equal_to<>> analyzers;  // guarded by lock
  };

  std::shared_ptr<Registry> tokenizers_;  // never null; shared by copies
};

}  // namespace scrivel::tokenizer
