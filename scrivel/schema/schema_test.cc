/*
 * Tests building a schema and looking fields up in it. SchemaBuilder hands out field numbers from
 * 0 in the order of the calls, build turns the result into a Schema, and lookups then go by
 * number, by exact name or by a dotted path. The path tests compare the field found together with
 * the part of the path left over.
 */
#include "scrivel/schema/schema.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "scrivel/common/panic.h"
#include "scrivel/error/error.h"

namespace scrivel::schema {
namespace {

// Text fields are numbered first and JSON fields after them, each group in the order given.
Schema schema_of(const std::vector<std::string>& names, const std::vector<std::string>& json_names = {}) {
  SchemaBuilder builder;
  for (const std::string& name : names) builder.add_text_field(name, TextOptions());
  for (const std::string& name : json_names) builder.add_field(FieldEntry(name, FieldType::json_object({})));
  return builder.build();
}

// "name|rest" of the field found, or "none".
std::string found(const Schema& schema, std::string_view path) {
  // The bar keeps a field found with nothing left over, such as a|, apart from a failed lookup.
  const auto hit = schema.find_field(path);
  if (!hit) return "none";
  return schema.get_field_entry(hit->first).name() + "|" + std::string(hit->second);
}

TEST(Schema, BuilderNumbersFieldsInOrder) {
  SchemaBuilder builder;
  EXPECT_EQ(builder.add_text_field("id", TextOptions() | STORED), Field(0));
  EXPECT_EQ(builder.add_field(FieldEntry("count", FieldType::u64(NumericOptions().set_fast()))), Field(1));
  // An empty name is accepted and takes a number like the others.
  EXPECT_EQ(builder.add_text_field("", TextOptions()), Field(2));
  const Schema schema = builder.build();
  EXPECT_EQ(schema.num_fields(), 3u);
  EXPECT_EQ(schema.get_field("count"), Field(1));
  EXPECT_EQ(schema.get_field(""), Field(2));
  EXPECT_TRUE(schema.get_field_entry(Field(0)).is_stored());
  EXPECT_TRUE(schema.get_field_entry(Field(1)).is_fast());
  const auto fields = schema.fields();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[1].first, Field(1));
  EXPECT_EQ(fields[1].second->name(), "count");
  EXPECT_EQ(Field(7).debug(), "Field(7)");

  // Equality would also hold for a deep copy, so the addresses are compared too: a copy shares its
  // entries with the schema it came from.
  const Schema copy = schema;
  EXPECT_EQ(copy, schema);
  EXPECT_EQ(&copy.get_field_entry(Field(0)), &schema.get_field_entry(Field(0)));
}

TEST(Schema, FailuresNameTheField) {
  SchemaBuilder builder;
  builder.add_text_field("id", TextOptions());
  // FAIL() returns from the test without throwing, so the handler below does not swallow it;
  // reaching it means the second id was accepted.
  try {
    builder.add_text_field("id", TextOptions());
    FAIL();
  } catch (const common::Panic& e) {
    EXPECT_STREQ(e.what(), "Field already exists in schema id");
  }

  const Schema schema = schema_of({"id"});
  try {
    schema.get_field("missing");
    FAIL();
  } catch (const error::ScrivelError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::FieldNotFound);
    EXPECT_STREQ(e.what(), "The field does not exist: 'missing'");
  }
  // The single field has number 0, so 1 is the first number out of range.
  EXPECT_THROW(schema.get_field_entry(Field(1)), common::Panic);

  const Schema empty = SchemaBuilder().build();
  EXPECT_EQ(empty.num_fields(), 0u);
  EXPECT_EQ(empty.find_field("a.b"), std::nullopt);
  EXPECT_EQ(empty.find_field(""), std::nullopt);
  EXPECT_THROW(empty.get_field("a"), error::ScrivelError);
}

TEST(Schema, FindFieldTakesTheLongestNamedPrefix) {
  const Schema nested = schema_of({"a", "a.b"});
  const Schema k8s = schema_of({"k8s.node"});
  const Schema attributes = schema_of({"attributes"});
  const Schema with_empty = schema_of({""});
  const Schema escaped_name = schema_of({"a\\b"});
  struct Case {
    const Schema* schema;
    std::string path;
    std::string result;
  };
  // The longest prefix wins: a.b.c could be field a with b.c left, but a.b is a field too, so the
  // rest is c. Escapes in the rest are kept as typed, as in a\.b under attributes. The name
  // k8s.node is found ahead of .id with its dot escaped or bare, while k8s\.node with nothing
  // after it finds nothing.
  const Case cases[] = {
      {&nested, "a.b.c", "a.b|c"},
      {&nested, "a.x", "a|x"},
      {&nested, "a.b", "a.b|"},
      {&nested, "a", "a|"},
      {&nested, "b.a", "none"},
      {&k8s, "k8s\\.node.id", "k8s.node|id"},
      {&k8s, "k8s.node.id", "k8s.node|id"},
      {&k8s, "k8s\\.node", "none"},
      {&attributes, "attributes.a\\.b", "attributes|a\\.b"},
      {&nested, "a.", "a|"},
      {&nested, ".a", "none"},
      {&with_empty, ".a", "|a"},
      {&with_empty, "", "|"},
      {&nested, "", "none"},
      // "\\" escapes only itself, so the dot after it splits.
      {&escaped_name, "a\\\\b.c", "a\\b|c"},
      {&escaped_name, "a\\b.c", "a\\b|c"},
  };
  for (const Case& c : cases) EXPECT_EQ(found(*c.schema, c.path), c.result) << c.path;
}

TEST(Schema, FindFieldWithDefaultKeepsPathsForJsonFieldsOnly) {
  const Schema schema = schema_of({"title"}, {"attrs"});
  const Field title = schema.get_field("title");
  const Field attrs = schema.get_field("attrs");
  // A text field takes no path, so the lookup fails although title itself exists.
  EXPECT_EQ(schema.find_field_with_default("title.x", std::nullopt), std::nullopt);
  EXPECT_EQ(schema.find_field_with_default("title", std::nullopt), std::pair(title, std::string_view()));
  EXPECT_EQ(schema.find_field_with_default("attrs.a.b", std::nullopt), std::pair(attrs, std::string_view("a.b")));
  // The default field gets the whole path, since no part of it named a field.
  EXPECT_EQ(schema.find_field_with_default("other.k", attrs), std::pair(attrs, std::string_view("other.k")));
  // A text field as default cannot hold the path, so the result is the same as without one.
  EXPECT_EQ(schema.find_field_with_default("other.k", title), std::nullopt);
  EXPECT_EQ(schema.find_field_with_default("other", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace scrivel::schema
