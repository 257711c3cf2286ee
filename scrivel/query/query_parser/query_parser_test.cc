#include "scrivel/query/query_parser/query_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scrivel/query_grammar/query_grammar.h"
#include "scrivel/schema/schema.h"

namespace scrivel::query::query_parser {
namespace {

using schema::Field;
using schema::FieldEntry;
using schema::FieldType;

// One field of each kind the parser treats differently.
struct FieldIds {
  Field text, title, stored, odd, u, i, f, flag, date, facet, bytes, ip, fast_only, attrs, basic_attrs;
};
struct Fields : FieldIds {
  schema::Schema schema;
};

Fields make_fields() {
  schema::SchemaBuilder b;
  FieldIds s;
  const schema::TextFieldIndexing positions =
      schema::TextFieldIndexing().set_index_option(schema::IndexRecordOption::WithFreqsAndPositions);
  s.text = b.add_text_field("text", schema::TextOptions().set_indexing_options(positions));
  s.title = b.add_text_field("title", schema::TextOptions().set_indexing_options(schema::TextFieldIndexing()));
  s.stored = b.add_text_field("stored", schema::TextOptions().set_stored());
  s.odd = b.add_text_field("odd", schema::TextOptions().set_indexing_options(
                                      schema::TextFieldIndexing(positions).set_tokenizer("nope")));
  s.u = b.add_field(FieldEntry("u", FieldType::u64(schema::NumericOptions().set_indexed())));
  s.i = b.add_field(FieldEntry("i", FieldType::i64(schema::NumericOptions().set_indexed())));
  s.f = b.add_field(FieldEntry("f", FieldType::f64(schema::NumericOptions().set_indexed())));
  s.flag = b.add_field(FieldEntry("flag", FieldType::boolean(schema::NumericOptions().set_indexed())));
  s.date = b.add_field(FieldEntry("date", FieldType::date(schema::DateOptions().set_indexed())));
  s.facet = b.add_field(FieldEntry("facet", FieldType::facet(schema::FacetOptions())));
  s.bytes = b.add_field(FieldEntry("bytes", FieldType::bytes(schema::BytesOptions().set_indexed())));
  s.ip = b.add_field(FieldEntry("ip", FieldType::ip_addr(schema::IpAddrOptions().set_indexed())));
  s.fast_only = b.add_field(FieldEntry("fast_only", FieldType::u64(schema::NumericOptions().set_fast())));
  s.attrs = b.add_field(
      FieldEntry("attrs", FieldType::json_object(schema::JsonObjectOptions().set_indexing_options(positions))));
  s.basic_attrs = b.add_field(FieldEntry(
      "basic_attrs", FieldType::json_object(schema::JsonObjectOptions().set_indexing_options(schema::TextFieldIndexing()))));
  return Fields{s, b.build()};
}

TEST(QueryParser, SingleTerm) {
  const Fields s = make_fields();
  const QueryParser parser(s.schema, {s.text}, tokenizer::TokenizerManager());
  EXPECT_EQ(parser.parse_query_to_logical_ast("Hello").debug(s.schema), R"(Leaf(Term text(type=Str, "hello")))");
}

}  // namespace
}  // namespace scrivel::query::query_parser
