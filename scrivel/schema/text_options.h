// Options of text fields: whether and how the text is tokenized into the
// inverted index, stored, and written as a column.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "scrivel/schema/index_record_option.h"
#include "scrivel/schema/tokenizer_name.h"

namespace scrivel::schema {

// How an indexed text (or a JSON object's text leaves) goes into the index.
class TextFieldIndexing {
 public:
  // Record Basic, field norms on, the "default" analyzer.
  TextFieldIndexing() = default;

  TextFieldIndexing& set_index_option(IndexRecordOption record) {
    record_ = record;
    return *this;
  }
  TextFieldIndexing& set_fieldnorms(bool fieldnorms) {
    fieldnorms_ = fieldnorms;
    return *this;
  }
  TextFieldIndexing& set_tokenizer(TokenizerName tokenizer) {
    tokenizer_ = std::move(tokenizer);
    return *this;
  }

  IndexRecordOption index_option() const { return record_; }
  bool fieldnorms() const { return fieldnorms_; }
  const std::string& tokenizer() const { return tokenizer_.name(); }

  friend bool operator==(const TextFieldIndexing&, const TextFieldIndexing&) = default;

 private:
  IndexRecordOption record_ = IndexRecordOption::Basic;  // what the postings hold
  bool fieldnorms_ = true;                              // record a field norm per document
  TokenizerName tokenizer_ = "default";                 // analyzer that produces the tokens
};

// Whether text values get a column: a plain flag (IsEnabled), or enabled with
// the analyzer that normalizes the column's values (EnabledWithTokenizer).
class FastFieldTextOptions {
 public:
  // IsEnabled(false).
  FastFieldTextOptions() = default;
  static FastFieldTextOptions is_enabled(bool enabled) { return FastFieldTextOptions(enabled); }
  static FastFieldTextOptions enabled_with_tokenizer(TokenizerName tokenizer) {
    return FastFieldTextOptions(std::move(tokenizer));
  }

  bool enabled() const { return with_tokenizer() != nullptr || std::get<bool>(value_); }
  // The analyzer of EnabledWithTokenizer; nullptr for IsEnabled.
  const TokenizerName* with_tokenizer() const { return std::get_if<TokenizerName>(&value_); }
  // The same as a name, or nothing.
  std::optional<std::string> tokenizer_name() const {
    if (const TokenizerName* name = with_tokenizer()) return name->name();
    return std::nullopt;
  }

  friend bool operator==(const FastFieldTextOptions&, const FastFieldTextOptions&) = default;

 private:
  explicit FastFieldTextOptions(bool enabled) : value_(enabled) {}
  explicit FastFieldTextOptions(TokenizerName tokenizer) : value_(std::move(tokenizer)) {}

  std::variant<bool, TokenizerName> value_ = false;
};

class TextOptions {
 public:
  // Not indexed, not stored, not fast.
  TextOptions() = default;

  TextOptions& set_indexing_options(TextFieldIndexing indexing) {
    indexing_ = std::move(indexing);
    return *this;
  }
  TextOptions& set_stored() {
    stored_ = true;
    return *this;
  }
  // A column of the raw values, or of the values normalized by `tokenizer`.
  TextOptions& set_fast(std::optional<TokenizerName> tokenizer = std::nullopt) {
    fast_ = tokenizer ? FastFieldTextOptions::enabled_with_tokenizer(std::move(*tokenizer))
                      : FastFieldTextOptions::is_enabled(true);
    return *this;
  }
  TextOptions& set_fast_options(FastFieldTextOptions fast) {
    fast_ = std::move(fast);
    return *this;
  }
  TextOptions& set_coerce() {
    coerce_ = true;
    return *this;
  }

  const std::optional<TextFieldIndexing>& get_indexing_options() const { return indexing_; }
  bool is_stored() const { return stored_; }
  bool is_fast() const { return fast_.enabled(); }
  const FastFieldTextOptions& fast() const { return fast_; }
  // The analyzer of the column's values, when the options name one.
  std::optional<std::string> get_fast_field_tokenizer_name() const { return fast_.tokenizer_name(); }
  // Kept in the schema only; nothing reads it.
  bool should_coerce() const { return coerce_; }

  friend bool operator==(const TextOptions&, const TextOptions&) = default;

 private:
  std::optional<TextFieldIndexing> indexing_;  // absent: not in the inverted index
  bool stored_ = false;                        // written to the document store
  FastFieldTextOptions fast_;                  // written as a column
  bool coerce_ = false;
};

// `options | STORED`: the same options, stored.
struct StoredFlag {};
inline constexpr StoredFlag STORED{};
inline TextOptions operator|(TextOptions options, StoredFlag) { return std::move(options.set_stored()); }

}  // namespace scrivel::schema
