// One field of a schema: its name and its type with options.
#pragma once

#include <string>
#include <utility>

#include "scrivel/schema/field_type.h"

namespace scrivel::schema {

class FieldEntry {
 public:
  FieldEntry(std::string name, FieldType field_type) : name_(std::move(name)), field_type_(std::move(field_type)) {}
  static FieldEntry new_text(std::string name, TextOptions options) {
    return FieldEntry(std::move(name), FieldType::str(std::move(options)));
  }

  const std::string& name() const { return name_; }
  const FieldType& field_type() const { return field_type_; }

  bool is_indexed() const { return field_type_.is_indexed(); }
  bool is_fast() const { return field_type_.is_fast(); }
  bool is_stored() const { return field_type_.is_stored(); }
  bool has_fieldnorms() const { return field_type_.has_fieldnorms(); }

  friend bool operator==(const FieldEntry&, const FieldEntry&) = default;

 private:
  std::string name_;  // unique within the schema; any UTF-8, empty and dotted names included
  FieldType field_type_;
};

}  // namespace scrivel::schema
