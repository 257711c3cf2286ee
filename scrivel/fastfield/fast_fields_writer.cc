/*
 * Records the fast values of documents into a ColumnarWriter. Construction walks the schema once
 * and fills tables indexed by field number, and recording then reads name, tokenizer, date
 * precision and dot expansion from them. A leaf outside objects goes through record_leaf to the
 * column named after its field; a leaf inside an object goes through record_json_leaf to the
 * column named by json_path_. Strings from both end in record_text. serialize comes last and uses
 * up the writer.
 */
#include "scrivel/fastfield/fast_fields_writer.h"

#include <span>
#include <utility>

#include "scrivel/columnar/column_type.h"
#include "scrivel/common/debug_text.h"

namespace scrivel::fastfield {

using columnar::ColumnType;
using schema::FieldType;

// There is no default label, so a compiler that checks switches can point out a kind that has no
// case here.
std::optional<ColumnType> fast_field_column_type(FieldType::Kind kind) {
  switch (kind) {
    case FieldType::Kind::U64:
      return ColumnType::U64;
    case FieldType::Kind::I64:
      return ColumnType::I64;
    case FieldType::Kind::F64:
      return ColumnType::F64;
    case FieldType::Kind::Bool:
      return ColumnType::Bool;
    case FieldType::Kind::Date:
      return ColumnType::DateTime;
    // Facets and text share the Str type; what sets them apart is the sorted flag that
    // declared_column adds.
    case FieldType::Kind::Facet:
    case FieldType::Kind::Str:
      return ColumnType::Str;
    case FieldType::Kind::Bytes:
      return ColumnType::Bytes;
    case FieldType::Kind::IpAddr:
      return ColumnType::IpAddr;
    // The columns of a JSON field depend on the paths found in the documents, so there is nothing
    // to declare in advance.
    case FieldType::Kind::JsonObject:
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// The result points into the name's storage and is valid just as long as that is.
std::span<const std::uint8_t> name_bytes(std::string_view name) {
  return {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()};
}

// The column a fast field declares, with whether its values are sorted
// within a row (facets keep their ordinals sorted).
std::optional<std::pair<ColumnType, bool>> declared_column(FieldType::Kind kind) {
  const std::optional<ColumnType> type = fast_field_column_type(kind);
  if (!type) return std::nullopt;
  // For example, a facet field gives {Str, true}, a text field {Str, false}.
  return std::pair{*type, kind == FieldType::Kind::Facet};
}

std::optional<tokenizer::TextAnalyzer> fast_tokenizer(
    const std::optional<std::string>& name, const tokenizer::TokenizerManager& tokenizers) {
  // Having no tokenizer name is not an error: the empty result makes record_text store strings
  // whole. A name the manager does not know throws below.
  if (!name) return std::nullopt;
  std::optional<tokenizer::TextAnalyzer> analyzer = tokenizers.get(*name);
  if (!analyzer)
    throw error::ScrivelError::invalid_argument("Tokenizer " + common::debug_quoted(*name) +
                                                " not found");
  return analyzer;
}

columnar::Ipv6Addr to_column_ip(const schema::Ipv6Addr& ip) { return columnar::Ipv6Addr{ip}; }

}  // namespace

FastFieldsWriter FastFieldsWriter::from_schema_and_tokenizer_manager(
    const schema::Schema& schema, const tokenizer::TokenizerManager& tokenizers) {
  FastFieldsWriter w;
  const std::size_t n = schema.num_fields();
  // Each table has a slot for every field, fast or not, so a field number can index it directly.
  w.fast_field_names_.resize(n);
  w.per_field_tokenizer_.resize(n);
  w.date_precisions_.assign(n, common::DateTimePrecision::Seconds);
  w.expand_dots_.assign(n, false);
  for (const auto& [field, entry] : schema.fields()) {
    // Skipping leaves the name slot empty, and that is what is_fast tests. The tokenizer of a
    // field that is not fast is therefore not looked up either.
    if (!entry->is_fast()) continue;
    const std::uint32_t id = field.field_id();
    const FieldType& type = entry->field_type();
    w.fast_field_names_[id] = entry->name();
    if (const auto* date = type.date_options()) w.date_precisions_[id] = date->get_precision();
    if (const auto* json = type.json_object_options()) {
      w.per_field_tokenizer_[id] =
          fast_tokenizer(json->get_fast_field_tokenizer_name(), tokenizers);
      w.expand_dots_[id] = json->is_expand_dots_enabled();
    }
    if (const auto* text = type.text_options()) {
      w.per_field_tokenizer_[id] =
          fast_tokenizer(text->get_fast_field_tokenizer_name(), tokenizers);
    }
    // JSON fields give none here; their columns appear when a value is recorded.
    if (const auto column = declared_column(type.kind())) {
      w.columnar_writer_.record_column_type(name_bytes(entry->name()), column->first,
                                            column->second);
    }
  }
  return w;
}

// Callable on an rvalue only, so callers write std::move(w).serialize(...). The row count is the
// number of documents added without an error.
void FastFieldsWriter::serialize(common::Write* output) && {
  columnar_writer_.serialize(num_docs_, output);
}

void FastFieldsWriter::record_text(std::uint32_t doc, std::uint32_t field, std::string_view column,
                                   std::string_view text) {
  // Taken by reference so that the analyzer is not copied for each value.
  std::optional<tokenizer::TextAnalyzer>& analyzer = per_field_tokenizer_[field];
  if (!analyzer) {
    // Without an analyzer the text is one value, spaces and case included.
    columnar_writer_.record_str(doc, name_bytes(column), text);
    return;
  }
  // Each token becomes a value of the same row: a tokenizer that splits and lowercases turns "Red
  // Fox Jumps" into three values. A text that yields no token records nothing.
  tokenizer_api::BoxTokenStream stream = analyzer->token_stream(text);
  while (const auto* token = stream.next())
    columnar_writer_.record_str(doc, name_bytes(column), token->text);
}

// The field must be fast, because its name is dereferenced without a check; add_doc_value ensures
// that. The leaf's own kind picks the record call, not the type declared in the schema.
void FastFieldsWriter::record_leaf(std::uint32_t doc, std::uint32_t field, const Leaf& leaf) {
  const std::string_view column = *fast_field_names_[field];
  const auto name = name_bytes(column);
  switch (leaf.kind()) {
    case Leaf::Kind::Null:
      return;
    case Leaf::Kind::Str:
      return record_text(doc, field, column, *leaf.as_str());
    case Leaf::Kind::U64:
      return columnar_writer_.record_numerical(doc, name,
                                               columnar::NumericalValue::from_u64(*leaf.as_u64()));
    case Leaf::Kind::I64:
      return columnar_writer_.record_numerical(doc, name,
                                               columnar::NumericalValue::from_i64(*leaf.as_i64()));
    case Leaf::Kind::F64:
      return columnar_writer_.record_numerical(doc, name,
                                               columnar::NumericalValue::from_f64(*leaf.as_f64()));
    case Leaf::Kind::Date:
      // Cuts toward zero to the field's precision: at Seconds, 1,500,000,000 ns is stored as
      // 1,000,000,000.
      return columnar_writer_.record_datetime(
          doc, name, leaf.as_datetime()->truncate(date_precisions_[field]));
    case Leaf::Kind::Facet:
      return columnar_writer_.record_str(doc, name, *leaf.as_facet());
    case Leaf::Kind::Bytes:
      return columnar_writer_.record_bytes(doc, name, *leaf.as_bytes());
    case Leaf::Kind::IpAddr:
      return columnar_writer_.record_ip_addr(doc, name, to_column_ip(*leaf.as_ip_addr()));
    case Leaf::Kind::Bool:
      return columnar_writer_.record_bool(doc, name, *leaf.as_bool());
    case Leaf::Kind::PreTokStr:
      // These tokens are final. They bypass the field's analyzer, and the text they came from is
      // not stored.
      for (const auto& token : leaf.as_pre_tokenized_text()->tokens)
        columnar_writer_.record_str(doc, name, token.text);
      return;
  }
}

// json_path_ must already hold the full path. The name is a view into it, which holds because the
// path does not change during this call.
void FastFieldsWriter::record_json_leaf(std::uint32_t doc, std::uint32_t field, const Leaf& leaf) {
  const std::string_view column = json_path_.as_str();
  const auto name = name_bytes(column);
  switch (leaf.kind()) {
    case Leaf::Kind::Null:
      return;
    case Leaf::Kind::Str:
      // The tokenizer belongs to the field, so strings at all paths below it are split the same
      // way.
      return record_text(doc, field, column, *leaf.as_str());
    case Leaf::Kind::U64:
      return columnar_writer_.record_numerical(doc, name,
                                               columnar::NumericalValue::from_u64(*leaf.as_u64()));
    case Leaf::Kind::I64:
      return columnar_writer_.record_numerical(doc, name,
                                               columnar::NumericalValue::from_i64(*leaf.as_i64()));
    case Leaf::Kind::F64:
      return columnar_writer_.record_numerical(doc, name,
                                               columnar::NumericalValue::from_f64(*leaf.as_f64()));
    case Leaf::Kind::Bool:
      return columnar_writer_.record_bool(doc, name, *leaf.as_bool());
    case Leaf::Kind::Date:
      // Stored as given: date precision comes from the options of a date field, and a JSON field
      // has none.
      return columnar_writer_.record_datetime(doc, name, *leaf.as_datetime());
    case Leaf::Kind::Facet:
      // Throwing from here skips the pops in record_members and leaves keys on json_path_. That
      // does no harm, since record_value clears the path before it starts on the next object.
      throw error::ScrivelError::invalid_argument(
          "Facet support in dynamic fields is not yet implemented");
    case Leaf::Kind::Bytes:
      throw error::ScrivelError::invalid_argument(
          "Bytes support in dynamic fields is not yet implemented");
    case Leaf::Kind::IpAddr:
      throw error::ScrivelError::invalid_argument(
          "IP address support in dynamic fields is not yet implemented");
    case Leaf::Kind::PreTokStr:
      throw error::ScrivelError::invalid_argument(
          "Pre-tokenized string support in dynamic fields is not yet implemented");
  }
}

// record_value calls this before it opens an array that already has MAX_VALUE_NESTING arrays
// around it, so recursion stops at that depth.
void FastFieldsWriter::fail_too_deep() {
  throw error::ScrivelError::invalid_argument("fast field values nest deeper than " +
                                              std::to_string(schema::document::MAX_VALUE_NESTING) +
                                              " arrays");
}

}  // namespace scrivel::fastfield
