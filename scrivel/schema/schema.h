// The fixed, ordered field list of one index. A SchemaBuilder collects the
// fields; the Schema it builds is immutable and shared by pointer, so any
// number of threads read it without locking.
//
// JSON form (the "schema" member of an index's meta.json): an array with one
// object per field in field order, each {"name": .., "type": .., "options":
// {..}}. to_json writes it with the members in that fixed order; from_json
// reads it back, members in any order, and fails as a whole with the JSON
// reader's texts.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "scrivel/common/json_reader.h"
#include "scrivel/schema/field.h"
#include "scrivel/schema/field_entry.h"

namespace scrivel::schema {

// Name to field, searchable by string_view without a copy.
struct FieldNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>()(name); }
};
using FieldsMap = std::unordered_map<std::string, Field, FieldNameHash, std::equal_to<>>;

struct InnerSchema {
  std::vector<FieldEntry> fields;  // the entry of Field n is element n
  FieldsMap fields_map;            // exactly one (name of entry n, n) per entry
};

class Schema;

class SchemaBuilder {
 public:
  SchemaBuilder() = default;

  // Appends the entry; its field number is the number of entries before it.
  // A name the builder already holds stops with the panic "Field already
  // exists in schema <name>".
  Field add_field(FieldEntry entry);
  Field add_text_field(std::string name, TextOptions options);

  // Whether the builder already holds a field of that name.
  bool contains(std::string_view name) const { return inner_.fields_map.contains(name); }

  // Consumes the builder's fields.
  Schema build();

 private:
  InnerSchema inner_;
};

class Schema {
 public:
  // The field of that name, or ScrivelError FieldNotFound ("The field does
  // not exist: '<name>'").
  Field get_field(std::string_view name) const;
  // The entry of a field of this schema; a number not below num_fields()
  // stops with an index-out-of-range panic.
  const FieldEntry& get_field_entry(Field field) const;
  // (field, entry) in field order; the entries live as long as the schema.
  std::vector<std::pair<Field, const FieldEntry*>> fields() const;
  std::size_t num_fields() const { return inner_->fields.size(); }

  // Resolves a dotted path whose first part names a field and whose rest is a
  // path inside that field: the whole path when it is a field name (empty
  // rest), else the longest prefix ending before an unescaped "." that names
  // a field as written or with its backslash escapes resolved. The rest is a
  // view into `full_path`, escapes kept. The field's type is not checked.
  std::optional<std::pair<Field, std::string_view>> find_field(std::string_view full_path) const;
  // find_field, else (default_field, full_path) when a default is given; then
  // nothing when the field is not a JSON object field and the rest is not
  // empty.
  std::optional<std::pair<Field, std::string_view>> find_field_with_default(
      std::string_view full_path, std::optional<Field> default_field) const;

  nlohmann::ordered_json to_json() const;
  // Reads the JSON form; throws common::JsonReadError with positions taken
  // from the node.
  static Schema from_json(const common::JsonNode& node);
  // Parses and reads a whole text; throws common::JsonReadError.
  static Schema from_json_text(std::string_view text);

  // Equal contents: the same entries in the same order.
  friend bool operator==(const Schema& a, const Schema& b) { return a.inner_->fields == b.inner_->fields; }

 private:
  friend class SchemaBuilder;
  explicit Schema(std::shared_ptr<const InnerSchema> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<const InnerSchema> inner_;
};

}  // namespace scrivel::schema
