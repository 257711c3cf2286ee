// Options of JSON object fields.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "scrivel/schema/text_options.h"

namespace scrivel::schema {

class JsonObjectOptions {
 public:
  // Not stored, not indexed, not fast, dots in keys kept.
  JsonObjectOptions() = default;

  JsonObjectOptions& set_stored(bool on = true) {
    stored_ = on;
    return *this;
  }
  JsonObjectOptions& set_indexing_options(TextFieldIndexing indexing) {
    indexing_ = std::move(indexing);
    return *this;
  }
  JsonObjectOptions& set_fast_options(FastFieldTextOptions fast) {
    fast_ = std::move(fast);
    return *this;
  }
  JsonObjectOptions& set_expand_dots_enabled(bool on = true) {
    expand_dots_enabled_ = on;
    return *this;
  }

  bool is_stored() const { return stored_; }
  bool is_indexed() const { return indexing_.has_value(); }
  // Text leaves use its record option, field-norm flag and analyzer.
  const std::optional<TextFieldIndexing>& get_text_indexing_options() const { return indexing_; }
  bool is_fast() const { return fast_.enabled(); }
  const FastFieldTextOptions& fast() const { return fast_; }
  std::optional<std::string> get_fast_field_tokenizer_name() const { return fast_.tokenizer_name(); }
  // A "." inside a key separates path segments.
  bool is_expand_dots_enabled() const { return expand_dots_enabled_; }

  friend bool operator==(const JsonObjectOptions&, const JsonObjectOptions&) = default;

 private:
  bool stored_ = false;
  std::optional<TextFieldIndexing> indexing_;  // absent: leaves are not indexed
  FastFieldTextOptions fast_;
  bool expand_dots_enabled_ = false;
};

}  // namespace scrivel::schema
