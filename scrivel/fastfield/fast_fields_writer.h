// FastFieldsWriter: turns the fast-field values of one segment's documents
// into columns of a ColumnarWriter, and writes the segment's columnar file.
//
// Column names: a value of a plain field goes to the column named like the
// field; a value inside an object goes to the column of its JSON path (the
// field name, then 0x01 and the key for every enclosing object; with the
// field's expand_dots also 0x01 for every "." inside a key). Array elements
// share their array's column. Every fast field except JSON objects declares
// its column up front, so it is written even when no document fills it.
//
// Inside an object, values nested more than 20 arrays and objects deep
// (counting the field's own object) are dropped silently. Arrays outside any
// object nest at most MAX_VALUE_NESTING deep; a deeper value fails with
// InvalidArgument instead of walking the stack away.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivel/columnar/column_type.h"
#include "scrivel/columnar/columnar_writer.h"
#include "scrivel/common/datetime.h"
#include "scrivel/common/io.h"
#include "scrivel/common/json_path_writer.h"
#include "scrivel/error/error.h"
#include "scrivel/schema/document/value.h"
#include "scrivel/schema/field.h"
#include "scrivel/schema/schema.h"
#include "scrivel/tokenizer/tokenizer.h"
#include "scrivel/tokenizer/tokenizer_manager.h"

namespace scrivel::fastfield {

// Remaining depth given to the members of a field's top object.
inline constexpr std::uint32_t JSON_DEPTH_LIMIT = 20;

// The column that a fast field of this kind declares (and that a merge
// writes even when no segment has it); none for JSON objects.
std::optional<columnar::ColumnType> fast_field_column_type(schema::FieldType::Kind kind);

class FastFieldsWriter {
 public:
  // Declares the column of every fast field. A fast text or JSON field whose
  // tokenizer the manager does not know throws InvalidArgument
  // "Tokenizer \"name\" not found".
  static FastFieldsWriter from_schema_and_tokenizer_manager(
      const schema::Schema& schema, const tokenizer::TokenizerManager& tokenizers);

  // Records every (field, value) of `doc` (anything with
  // iter_fields_and_values()) under the next document id. On the first
  // failing value the error is thrown, the values recorded before it stay and
  // the document count does not move.
  template <typename Document>
  void add_document(const Document& doc) {
    for (const auto& [field, value] : doc.iter_fields_and_values())
      add_doc_value(num_docs_, field, value);
    ++num_docs_;
  }

  // Records one value of `field` for document `doc`; nothing for a field
  // that is not fast. Documents come in increasing order.
  template <schema::document::HasValueView V>
  void add_doc_value(std::uint32_t doc, schema::Field field, const V& value) {
    if (!is_fast(field)) return;
    record_value(doc, field.field_id(), value, 0);
  }

  std::uint32_t num_docs() const { return num_docs_; }
  std::uint64_t mem_usage() const { return columnar_writer_.mem_usage(); }

  // Writes the columnar file of num_docs() rows; I/O errors are thrown.
  void serialize(common::Write* output) &&;

 private:
  using Leaf = schema::document::ReferenceValueLeaf;

  FastFieldsWriter() = default;

  bool is_fast(schema::Field field) const {
    return field.field_id() < fast_field_names_.size() &&
           fast_field_names_[field.field_id()].has_value();
  }

  // `nesting`: how many arrays enclose the value.
  template <typename V>
  void record_value(std::uint32_t doc, std::uint32_t field, const V& value, std::size_t nesting) {
    auto view = value.as_value();
    if (const Leaf* leaf = view.as_leaf()) return record_leaf(doc, field, *leaf);
    if (auto* array = view.as_array()) {
      if (nesting >= schema::document::MAX_VALUE_NESTING) fail_too_deep();
      while (auto element = array->next()) record_value(doc, field, *element, nesting + 1);
      return;
    }
    json_path_.clear();
    json_path_.set_expand_dots(false);
    json_path_.push(*fast_field_names_[field]);
    json_path_.set_expand_dots(expand_dots_[field]);
    record_members(doc, field, *view.as_object(), JSON_DEPTH_LIMIT);
  }

  template <typename ObjectIter>
  void record_members(std::uint32_t doc, std::uint32_t field, ObjectIter& members,
                      std::uint32_t depth) {
    while (auto entry = members.next()) {
      json_path_.push(entry->key);
      record_in_object(doc, field, entry->value, depth);
      json_path_.pop();
    }
  }

  template <typename V>
  void record_in_object(std::uint32_t doc, std::uint32_t field, const V& value,
                        std::uint32_t depth) {
    if (depth == 0) return;
    auto view = value.as_value();
    if (const Leaf* leaf = view.as_leaf()) return record_json_leaf(doc, field, *leaf);
    if (auto* array = view.as_array()) {
      while (auto element = array->next()) record_in_object(doc, field, *element, depth - 1);
      return;
    }
    record_members(doc, field, *view.as_object(), depth - 1);
  }

  void record_leaf(std::uint32_t doc, std::uint32_t field, const Leaf& leaf);
  // A leaf under the current JSON path.
  void record_json_leaf(std::uint32_t doc, std::uint32_t field, const Leaf& leaf);
  // Each token of `text` (or the whole text without an analyzer) under `column`.
  void record_text(std::uint32_t doc, std::uint32_t field, std::string_view column,
                   std::string_view text);
  [[noreturn]] static void fail_too_deep();

  columnar::ColumnarWriter columnar_writer_;
  std::vector<std::optional<std::string>> fast_field_names_;  // by field number; set when fast
  std::vector<std::optional<tokenizer::TextAnalyzer>> per_field_tokenizer_;  // by field number
  std::vector<common::DateTimePrecision> date_precisions_;                   // by field number
  std::vector<bool> expand_dots_;                                            // by field number
  std::uint32_t num_docs_ = 0;
  common::JsonPathWriter json_path_;  // scratch: the column name of the value being recorded
};

}  // namespace scrivel::fastfield
