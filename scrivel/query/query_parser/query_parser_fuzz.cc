// Parses arbitrary bytes as a query over a schema with one field of every
// type, with regexes allowed. QueryParserError is the only acceptable failure.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scrivel/query/query_parser/query_parser.h"

namespace {

using namespace scrivel;

// Regexes are switched on before the parser is returned, because the caller keeps it as a const
// object and could not call the setter.
query::query_parser::QueryParser make_parser() {
  schema::SchemaBuilder b;
  // Shared by "text" and "j", so that phrases on both can get past the positions check. "title"
  // keeps the default indexing and covers the refusal.
  const auto positions = schema::TextFieldIndexing().set_index_option(schema::IndexRecordOption::WithFreqsAndPositions);
  const schema::Field text = b.add_text_field("text", schema::TextOptions().set_indexing_options(positions));
  b.add_text_field("title", schema::TextOptions().set_indexing_options(schema::TextFieldIndexing()));
  b.add_field(schema::FieldEntry("u", schema::FieldType::u64(schema::NumericOptions().set_indexed())));
  b.add_field(schema::FieldEntry("i", schema::FieldType::i64(schema::NumericOptions().set_indexed())));
  b.add_field(schema::FieldEntry("f", schema::FieldType::f64(schema::NumericOptions().set_indexed())));
  b.add_field(schema::FieldEntry("b", schema::FieldType::boolean(schema::NumericOptions().set_indexed())));
  b.add_field(schema::FieldEntry("d", schema::FieldType::date(schema::DateOptions().set_indexed())));
  b.add_field(schema::FieldEntry("h", schema::FieldType::facet(schema::FacetOptions())));
  b.add_field(schema::FieldEntry("y", schema::FieldType::bytes(schema::BytesOptions().set_indexed())));
  b.add_field(schema::FieldEntry("p", schema::FieldType::ip_addr(schema::IpAddrOptions().set_indexed())));
  const schema::Field json = b.add_field(
      schema::FieldEntry("j", schema::FieldType::json_object(schema::JsonObjectOptions().set_indexing_options(positions))));
  // With a JSON field among the defaults, a name that matches no field can become a path inside
  // "j", so random names reach more than the unknown-field error.
  query::query_parser::QueryParser parser(b.build(), {text, json}, tokenizer::TokenizerManager());
  parser.set_regexes_allowed(true);
  return parser;
}

}  // namespace

// Only QueryParserError is caught; another exception type escapes and ends the run as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and reused for later ones, which keeps schema construction out of
  // each run.
  static const query::query_parser::QueryParser parser = make_parser();
  try {
    // The view carries an explicit size, so NUL bytes in the input reach the parser.
    const auto ast = parser.parse_query_to_logical_ast(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)ast.debug(parser.schema());
  } catch (const query::query_parser::QueryParserError&) {
  }
  return 0;
}
