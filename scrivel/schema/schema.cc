/*
 * Builds the field list and answers lookups on it. SchemaBuilder fills the entry vector and the
 * name map together, and build() moves both into one immutable InnerSchema that the Schema reads.
 * A field number is both the vector index and the map's value, so lookups by name and by number
 * reach the same entry. Dotted paths are resolved by trying prefixes in the name map, longest
 * first.
 */
#include "scrivel/schema/schema.h"

#include "scrivel/common/panic.h"
#include "scrivel/error/error.h"
#include "scrivel/schema/term.h"

namespace scrivel::schema {
namespace {

// Byte positions of the dots that split a path: a "\" escapes the byte after
// it, so "\." never splits and "\\" escapes only itself.
std::vector<std::size_t> locate_splitting_dots(std::string_view path) {
  std::vector<std::size_t> dots;
  bool escaped = false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // In "a\.b.c" the dot at byte 2 is skipped as escaped, and only the one at byte 4 is reported.
    if (escaped) {
      escaped = false;
    } else if (path[i] == '.') {
      dots.push_back(i);
    } else {
      escaped = path[i] == '\\';
    }
  }
  return dots;
}

// The path's segments with their escapes resolved, joined by ".".
std::string unescape_path(std::string_view path) {
  const std::vector<std::string> segments = split_json_path(path);
  // Needs at least one segment, also for the empty prefix that a leading dot produces.
  std::string out = segments.front();
  for (std::size_t i = 1; i < segments.size(); ++i) out += "." + segments[i];
  return out;
}

}  // namespace

Field SchemaBuilder::add_field(FieldEntry entry) {
  const Field field(static_cast<std::uint32_t>(inner_.fields.size()));
  // The name has to be read before the entry is moved into the vector. A duplicate changes neither
  // container.
  if (!inner_.fields_map.emplace(entry.name(), field).second) {
    common::panic("Field already exists in schema " + entry.name());
  }
  inner_.fields.push_back(std::move(entry));
  return field;
}

Field SchemaBuilder::add_text_field(std::string name, TextOptions options) {
  return add_field(FieldEntry::new_text(std::move(name), std::move(options)));
}

Schema SchemaBuilder::build() {
  return Schema(std::make_shared<const InnerSchema>(std::move(inner_)));
}

Field Schema::get_field(std::string_view name) const {
  const auto it = inner_->fields_map.find(name);
  if (it == inner_->fields_map.end()) throw error::ScrivelError::field_not_found(std::string(name));
  return it->second;
}

const FieldEntry& Schema::get_field_entry(Field field) const {
  // The vector's operator[] does no bounds check, so the number is tested first.
  if (field.field_id() >= inner_->fields.size()) {
    common::panic("index out of bounds: the len is " + std::to_string(inner_->fields.size()) + " but the index is " +
                  std::to_string(field.field_id()));
  }
  return inner_->fields[field.field_id()];
}

std::vector<std::pair<Field, const FieldEntry*>> Schema::fields() const {
  std::vector<std::pair<Field, const FieldEntry*>> out;
  out.reserve(inner_->fields.size());
  for (std::size_t i = 0; i < inner_->fields.size(); ++i) {
    out.emplace_back(Field(static_cast<std::uint32_t>(i)), &inner_->fields[i]);
  }
  return out;
}

std::optional<std::pair<Field, std::string_view>> Schema::find_field(std::string_view full_path) const {
  const FieldsMap& names = inner_->fields_map;
  // The exact name goes first: a field named "a.b" wins over a field "a" with rest "b", without
  // needing an escape.
  if (const auto it = names.find(full_path); it != names.end()) return std::pair(it->second, std::string_view());
  const std::vector<std::size_t> dots = locate_splitting_dots(full_path);
  // Goes from the last dot to the first. With fields "a" and "a.b", the path "a.b.c" matches "a.b"
  // with rest "c".
  for (auto dot = dots.rbegin(); dot != dots.rend(); ++dot) {
    const std::string_view prefix = full_path.substr(0, *dot);
    const std::string_view rest = full_path.substr(*dot + 1);
    if (const auto it = names.find(prefix); it != names.end()) return std::pair(it->second, rest);
    // Lets the prefix "a\.b" reach a field named "a.b"; the spelling as written has priority.
    if (const auto it = names.find(unescape_path(prefix)); it != names.end()) return std::pair(it->second, rest);
  }
  return std::nullopt;
}

std::optional<std::pair<Field, std::string_view>> Schema::find_field_with_default(
    std::string_view full_path, std::optional<Field> default_field) const {
  auto found = find_field(full_path);
  if (!found && default_field) found = std::pair(*default_field, full_path);
  // Applies to matched and default fields alike. A path such as "title.x" on a text field "title"
  // gives nothing, and the default is not tried in its place.
  if (found && !found->second.empty() && !get_field_entry(found->first).field_type().is_json()) return std::nullopt;
  return found;
}

}  // namespace scrivel::schema
