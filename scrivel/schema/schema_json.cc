// The schema's JSON form: writing with the fixed member order and reading
// with defaults, the positional (array) form of option records and the JSON
// reader's failure texts.
#include <array>
#include <string_view>

#include "scrivel/common/datetime.h"
#include "scrivel/schema/schema.h"

namespace scrivel::schema {
namespace {

using common::JsonNode;
using common::JsonRecord;
using common::read_bool;
using common::read_string;
using Json = nlohmann::ordered_json;

// Type names in the order of FieldType::Kind.
constexpr std::array<std::string_view, 10> TYPE_NAMES = {"text", "u64",   "i64",   "f64",         "bool",
                                                         "date", "facet", "bytes", "json_object", "ip_addr"};
// Must stay in the order of IndexRecordOption::Value, because the position found here is cast to
// that enum: "freq" at 1 becomes WithFreqs. The spellings must match json_name() for written
// schemas to read back.
constexpr std::array<std::string_view, 3> RECORD_NAMES = {"basic", "freq", "position"};

// Member lists, in declaration order: the order of the positional form.
constexpr std::array<std::string_view, 3> FIELD_ENTRY_MEMBERS = {"name", "type", "options"};
// The readers address members by their position in these lists, so find(2) on this one is "fast".
// Reordering or inserting a name means changing those numbers as well.
constexpr std::array<std::string_view, 4> TEXT_MEMBERS = {"indexing", "stored", "fast", "coerce"};
constexpr std::array<std::string_view, 3> INDEXING_MEMBERS = {"record", "fieldnorms", "tokenizer"};
constexpr std::array<std::string_view, 1> WITH_TOKENIZER_MEMBERS = {"with_tokenizer"};
constexpr std::array<std::string_view, 5> NUMERIC_MEMBERS = {"indexed", "fieldnorms", "fast", "stored", "coerce"};
constexpr std::array<std::string_view, 5> DATE_MEMBERS = {"indexed", "fieldnorms", "fast", "stored", "precision"};
constexpr std::array<std::string_view, 1> FACET_MEMBERS = {"stored"};
constexpr std::array<std::string_view, 4> BYTES_MEMBERS = {"indexed", "fieldnorms", "fast", "stored"};
constexpr std::array<std::string_view, 4> JSON_OBJECT_MEMBERS = {"stored", "indexing", "fast", "expand_dots_enabled"};
// "fast" comes first here, unlike in the other flag lists, so the IP branch writes its members
// itself instead of using flags_to_json.
constexpr std::array<std::string_view, 4> IP_MEMBERS = {"fast", "stored", "indexed", "fieldnorms"};

// ---- writing ----

Json indexing_to_json(const TextFieldIndexing& indexing) {
  // ordered_json keeps insertion order, so the order of these assignments is the order in the
  // output.
  Json out = Json::object();
  out["record"] = indexing.index_option().json_name();
  out["fieldnorms"] = indexing.fieldnorms();
  out["tokenizer"] = indexing.tokenizer();
  return out;
}

Json fast_to_json(const FastFieldTextOptions& fast) {
  // A null pointer means no tokenizer was named, and the value is then a plain flag. A column set
  // to "raw" writes {"with_tokenizer": "raw"}, set_fast() without a name writes true, and the
  // default writes false.
  if (const TokenizerName* name = fast.with_tokenizer()) {
    Json out = Json::object();
    out["with_tokenizer"] = name->name();
    return out;
  }
  return fast.enabled();
}

// "indexed", "fieldnorms" (the flag as set), "fast", "stored".
template <typename Options>
void flags_to_json(const FieldFlags<Options>& o, Json* out) {
  (*out)["indexed"] = o.is_indexed();
  (*out)["fieldnorms"] = o.fieldnorms_flag();
  (*out)["fast"] = o.is_fast();
  (*out)["stored"] = o.is_stored();
}

Json options_to_json(const FieldType& type) {
  Json out = Json::object();
  // The first accessor that returns a pointer decides which members are written. The numeric
  // branch serves u64, i64, f64 and bool, which share one options type.
  if (const TextOptions* o = type.text_options()) {
    // Left out entirely when the text is not indexed; the reader treats a missing member the same
    // way.
    if (o->get_indexing_options()) out["indexing"] = indexing_to_json(*o->get_indexing_options());
    out["stored"] = o->is_stored();
    out["fast"] = fast_to_json(o->fast());
    if (o->should_coerce()) out["coerce"] = true;
  } else if (const NumericOptions* o = type.numeric_options()) {
    // Writing the flag instead of fieldnorms() keeps a setting that is masked: a u64 field with
    // norms set but no index writes true, although fieldnorms() says false.
    flags_to_json(*o, &out);
    // Written only when true, since the reader takes a missing "coerce" as false.
    if (o->should_coerce()) out["coerce"] = true;
  } else if (const DateOptions* o = type.date_options()) {
    flags_to_json(*o, &out);
    out["precision"] = common::precision_json_name(o->get_precision());
  } else if (const FacetOptions* o = type.facet_options()) {
    out["stored"] = o->is_stored();
  } else if (const BytesOptions* o = type.bytes_options()) {
    flags_to_json(*o, &out);
  } else if (const JsonObjectOptions* o = type.json_object_options()) {
    out["stored"] = o->is_stored();
    // Json() is null, so the member is present even without indexing, unlike for text. The reader
    // turns that null back into "not indexed".
    out["indexing"] = o->get_text_indexing_options() ? indexing_to_json(*o->get_text_indexing_options()) : Json();
    out["fast"] = fast_to_json(o->fast());
    out["expand_dots_enabled"] = o->is_expand_dots_enabled();
  } else if (const IpAddrOptions* o = type.ip_addr_options()) {
    out["fast"] = o->is_fast();
    out["stored"] = o->is_stored();
    out["indexed"] = o->is_indexed();
    out["fieldnorms"] = o->fieldnorms();
  }
  return out;
}

// ---- reading ----

bool bool_or(const JsonNode* node, bool fallback) { return node != nullptr ? read_bool(*node) : fallback; }

TextFieldIndexing read_indexing(const JsonNode& node) {
  const JsonRecord record(node, "struct TextFieldIndexing", INDEXING_MEMBERS);
  // Starts from the defaults, and an absent member leaves its default alone: {"record": "freq"}
  // gives WithFreqs with field norms on and the "default" tokenizer.
  TextFieldIndexing indexing;
  if (const JsonNode* n = record.find(0)) {
    indexing.set_index_option(
        static_cast<IndexRecordOption::Value>(common::read_unit_variant(*n, RECORD_NAMES)));
  }
  if (const JsonNode* n = record.find(1)) indexing.set_fieldnorms(read_bool(*n));
  if (const JsonNode* n = record.find(2)) indexing.set_tokenizer(read_string(*n));
  return indexing;
}

std::optional<TextFieldIndexing> read_optional_indexing(const JsonNode* node) {
  // A missing member and an explicit null both mean not indexed, which covers the text and the
  // JSON object way of writing it.
  if (node == nullptr || node->is_null()) return std::nullopt;
  return read_indexing(*node);
}

// A flag, or an object (or one-element array) naming the column's analyzer.
// Whatever fits neither fails with one message, reported after the value.
FastFieldTextOptions read_fast(const JsonNode& node) {
  if (node.kind() == JsonNode::Kind::Bool) return FastFieldTextOptions::is_enabled(node.boolean());
  if (node.is_object() || node.is_array()) {
    // A wrong member, a missing name or a name that is not a string is caught here, so its own
    // message gives way to the common one. Other exception types pass through.
    try {
      const JsonRecord record(node, "struct EnabledWithTokenizer", WITH_TOKENIZER_MEMBERS);
      return FastFieldTextOptions::enabled_with_tokenizer(read_string(record.require(0)));
    } catch (const common::JsonReadError&) {
      // Falls through to the common message.
    }
  }
  // Strings, numbers and null come straight here. The call must not return, because the function
  // has no value to give after it.
  common::fail_data("data did not match any variant of untagged enum FastFieldTextOptions", node.end());
}

FastFieldTextOptions fast_or_disabled(const JsonNode* node) {
  // Only a missing node means disabled; a null node goes to read_fast and fails there.
  return node != nullptr ? read_fast(*node) : FastFieldTextOptions();
}

TextOptions read_text_options(const JsonNode& node) {
  const JsonRecord record(node, "struct TextOptions", TEXT_MEMBERS);
  TextOptions options;
  // No member is required in text options, so each one left out keeps the behaviour of a default
  // TextOptions.
  if (auto indexing = read_optional_indexing(record.find(0))) options.set_indexing_options(std::move(*indexing));
  if (bool_or(record.find(1), false)) options.set_stored();
  options.set_fast_options(fast_or_disabled(record.find(2)));
  if (bool_or(record.find(3), false)) options.set_coerce();
  return options;
}

NumericOptions read_numeric_options(const JsonNode& node) {
  const JsonRecord record(node, "struct NumericOptionsDeser", NUMERIC_MEMBERS);
  NumericOptions options;
  const bool indexed = read_bool(record.require(0));
  // Missing or null field norms follow "indexed": {"indexed": true, "stored": false} turns them
  // on, and with "indexed" false they are off. An explicit value wins either way.
  const JsonNode* fieldnorms = record.find_non_null(1);
  // Each call in the chain is finished before the next argument is read, so members are checked in
  // list order and the first bad one decides the error.
  options.set_indexed(indexed)
      .set_fieldnorms(fieldnorms != nullptr ? read_bool(*fieldnorms) : indexed)
      .set_fast(bool_or(record.find(2), false))
      .set_stored(read_bool(record.require(3)))
      .set_coerce(bool_or(record.find(4), false));
  return options;
}

DateOptions read_date_options(const JsonNode& node) {
  const JsonRecord record(node, "struct DateOptions", DATE_MEMBERS);
  DateOptions options;
  // Field norms are required for dates and do not fall back to "indexed" as they do for numeric
  // and bytes fields.
  options.set_indexed(read_bool(record.require(0)))
      .set_fieldnorms(read_bool(record.require(1)))
      .set_fast(bool_or(record.find(2), false))
      .set_stored(read_bool(record.require(3)));
  // A missing precision keeps the one a default DateOptions has.
  if (const JsonNode* n = record.find(4)) options.set_precision(common::read_precision(*n));
  return options;
}

FacetOptions read_facet_options(const JsonNode& node) {
  const JsonRecord record(node, "struct FacetOptions", FACET_MEMBERS);
  // The one facet setting in the JSON form; default facet options already count as indexed and
  // fast.
  return FacetOptions().set_stored(read_bool(record.require(0)));
}

BytesOptions read_bytes_options(const JsonNode& node) {
  const JsonRecord record(node, "struct BytesOptionsDeser", BYTES_MEMBERS);
  // Kept in a variable because it also supplies the field norms when those are missing or null.
  // "fast" is required here, whereas numeric options let it default to false.
  const bool indexed = read_bool(record.require(0));
  const JsonNode* fieldnorms = record.find_non_null(1);
  return BytesOptions()
      .set_indexed(indexed)
      .set_fieldnorms(fieldnorms != nullptr ? read_bool(*fieldnorms) : indexed)
      .set_fast(read_bool(record.require(2)))
      .set_stored(read_bool(record.require(3)));
}

JsonObjectOptions read_json_object_options(const JsonNode& node) {
  const JsonRecord record(node, "struct JsonObjectOptions", JSON_OBJECT_MEMBERS);
  JsonObjectOptions options;
  options.set_stored(read_bool(record.require(0)));
  // The positional form must spell out the indexing element, null included.
  const JsonNode* indexing = record.positional() ? &record.require(1) : record.find(1);
  // In the object form the member may be missing; the pointer is then null and the field stays
  // unindexed.
  if (auto text_indexing = read_optional_indexing(indexing)) options.set_indexing_options(std::move(*text_indexing));
  // Required, so a missing "fast" is an error here, while text options read it as disabled.
  options.set_fast_options(read_fast(record.require(2)));
  options.set_expand_dots_enabled(bool_or(record.find(3), false));
  return options;
}

IpAddrOptions read_ip_addr_options(const JsonNode& node) {
  const JsonRecord record(node, "struct IpAddrOptions", IP_MEMBERS);
  // All four flags must be given, and norms take their own value whatever "indexed" says, matching
  // fieldnorms() of this type.
  return IpAddrOptions()
      .set_fast(read_bool(record.require(0)))
      .set_stored(read_bool(record.require(1)))
      .set_indexed(read_bool(record.require(2)))
      .set_fieldnorms(read_bool(record.require(3)));
}

FieldType read_field_type(FieldType::Kind kind, const JsonNode& options) {
  switch (kind) {
    case FieldType::Kind::Str: return FieldType::str(read_text_options(options));
    case FieldType::Kind::U64: return FieldType::u64(read_numeric_options(options));
    case FieldType::Kind::I64: return FieldType::i64(read_numeric_options(options));
    case FieldType::Kind::F64: return FieldType::f64(read_numeric_options(options));
    case FieldType::Kind::Bool: return FieldType::boolean(read_numeric_options(options));
    case FieldType::Kind::Date: return FieldType::date(read_date_options(options));
    case FieldType::Kind::Facet: return FieldType::facet(read_facet_options(options));
    case FieldType::Kind::Bytes: return FieldType::bytes(read_bytes_options(options));
    case FieldType::Kind::JsonObject: return FieldType::json_object(read_json_object_options(options));
    case FieldType::Kind::IpAddr: return FieldType::ip_addr(read_ip_addr_options(options));
  }
  // Every listed kind has returned by now; this gives a result for a value outside the
  // enumerators.
  return FieldType::str(read_text_options(options));
}

FieldEntry read_field_entry(const JsonNode& node) {
  // Rejects the array form up front: option records may be positional, but a field entry has to be
  // an object.
  if (!node.is_object()) common::fail_invalid_type(node, "struct FieldEntry");
  const JsonRecord record(node, "struct FieldEntry", FIELD_ENTRY_MEMBERS);
  const std::string& name = read_string(record.require(0));
  // The type has to be known before the options, since it selects their reader. The position in
  // TYPE_NAMES is cast to the kind, so the table and the enum must stay in step.
  const auto kind = static_cast<FieldType::Kind>(common::read_unit_variant(record.require(1), TYPE_NAMES));
  return FieldEntry(name, read_field_type(kind, record.require(2)));
}

}  // namespace

nlohmann::ordered_json Schema::to_json() const {
  Json fields = Json::array();
  for (const FieldEntry& entry : inner_->fields) {
    Json object = Json::object();
    object["name"] = entry.name();
    // Uses the table the reader searches, so a written type name maps back to the same kind.
    object["type"] = TYPE_NAMES[static_cast<std::size_t>(entry.field_type().kind())];
    object["options"] = options_to_json(entry.field_type());
    fields.push_back(std::move(object));
  }
  return fields;
}

Schema Schema::from_json(const JsonNode& node) {
  if (!node.is_array()) common::fail_invalid_type(node, "struct Schema");
  // Fields are collected here first, so a failure in a later element leaves no partial schema. An
  // empty array gives a schema with no fields.
  SchemaBuilder builder;
  for (const JsonNode& element : node.elements()) {
    FieldEntry entry = read_field_entry(element);
    // Checked before add_field, which would panic on a duplicate. Here it becomes a read error
    // placed at the end of the repeated element.
    if (builder.contains(entry.name())) {
      common::fail_data("Field already exists in schema " + entry.name(), element.end());
    }
    builder.add_field(std::move(entry));
  }
  return builder.build();
}

// The parsed tree is a temporary that lives until from_json has returned, so the nodes stay valid
// during reading.
Schema Schema::from_json_text(std::string_view text) { return from_json(common::parse_json(text)); }

}  // namespace scrivel::schema
