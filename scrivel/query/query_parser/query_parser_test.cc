/*
 * Pins down what the query parser produces by comparing debug renderings of logical trees and
 * exact error texts. make_fields builds one schema, and each test makes its own parser over it,
 * varying default fields and settings. Queries then take one of two routes: strict() uses the
 * throwing entry and yields a tree or one error, while lenient() runs the grammar first and gets
 * back a tree together with a list of errors. The two expect_ helpers run tables of such cases and
 * name the query when one differs.
 */
#include "scrivel/query/query_parser/query_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scrivel/query_grammar/query_grammar.h"
#include "scrivel/schema/schema.h"

namespace scrivel::query::query_parser::query_parser_test {
namespace {

using schema::Field;
using schema::FieldEntry;
using schema::FieldType;

// One field of each kind the parser treats differently.
struct FieldIds {
  // The order matches the order of the add calls in make_fields.
  Field text, title, stored, odd, u, i, f, flag, date, facet, bytes, ip, fast_only, attrs, basic_attrs;
};
// Handles sit in a base class so that make_fields can fill them while the schema is still being
// built, then join both in one aggregate.
struct Fields : FieldIds {
  schema::Schema schema;
};

// "text" has to be added first: some expected errors spell its terms as Term(field=0, ...), so
// another field ahead of it would change those texts.
Fields make_fields() {
  schema::SchemaBuilder b;
  FieldIds s;
  // Kept in a variable because "text", "odd" and "attrs" all start from it; these are the fields
  // on which phrases may be built.
  const schema::TextFieldIndexing positions =
      schema::TextFieldIndexing().set_index_option(schema::IndexRecordOption::WithFreqsAndPositions);
  s.text = b.add_text_field("text", schema::TextOptions().set_indexing_options(positions));
  // Default indexing records no positions, so a single word works here while "a b" in quotes is
  // refused.
  s.title = b.add_text_field("title", schema::TextOptions().set_indexing_options(schema::TextFieldIndexing()));
  // Stored but not indexed, for the "not declared as indexed" error.
  s.stored = b.add_text_field("stored", schema::TextOptions().set_stored());
  // Names a tokenizer that the registry does not hold. The schema still builds; the failure
  // appears when a query on this field needs the tokenizer.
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
  // Has a column but no index, which separates what ranges need from what literals need.
  s.fast_only = b.add_field(FieldEntry("fast_only", FieldType::u64(schema::NumericOptions().set_fast())));
  s.attrs = b.add_field(
      FieldEntry("attrs", FieldType::json_object(schema::JsonObjectOptions().set_indexing_options(positions))));
  // The JSON counterpart of "title": indexed, but without positions.
  s.basic_attrs = b.add_field(FieldEntry(
      "basic_attrs", FieldType::json_object(schema::JsonObjectOptions().set_indexing_options(schema::TextFieldIndexing()))));
  // The handles are the base part and the finished schema is the member, in that order.
  return Fields{s, b.build()};
}

// The lenient core's tree and error texts for a query.
struct Lenient {
  // Errors do not replace the tree: the lenient route returns both, so a case can check what
  // survived a bad clause.
  std::string tree;
  std::vector<std::string> errors;
};

// The grammar step runs before the parser is called, so the errors collected here come from
// turning the grammar's tree into the logical one, not from syntax.
Lenient lenient(const QueryParser& parser, const std::string& query) {
  auto [ast, errors] = parser.compute_logical_ast_lenient(query_grammar::parse_query(query));
  Lenient out{ast.debug(parser.schema()), {}};
  // Keeps the order in which the parser returned the errors, which the tables compare.
  for (const QueryParserError& e : errors) out.errors.push_back(e.what());
  return out;
}

// The strict entry's tree, or the text of the error it throws.
std::string strict(const QueryParser& parser, const std::string& query) {
  // Only QueryParserError becomes text; another exception escapes and fails the test. The "error:
  // " prefix keeps a message from passing for a tree.
  try {
    return parser.parse_query_to_logical_ast(query).debug(parser.schema());
  } catch (const QueryParserError& e) {
    return std::string("error: ") + e.what();
  }
}

// The whole error list has to match, order and length included; an empty list asserts that nothing
// was reported.
struct LenientCase {
  std::string query;
  std::string tree;
  std::vector<std::string> errors;
};

// Uses EXPECT rather than ASSERT, so one failing case does not hide the ones after it.
void expect_lenient(const QueryParser& parser, const std::vector<LenientCase>& cases) {
  for (const LenientCase& c : cases) {
    const Lenient got = lenient(parser, c.query);
    EXPECT_EQ(got.tree, c.tree) << "query: " << c.query;
    EXPECT_EQ(got.errors, c.errors) << "query: " << c.query;
  }
}

void expect_strict(const QueryParser& parser, const std::vector<std::pair<std::string, std::string>>& cases) {
  for (const auto& [query, expected] : cases) EXPECT_EQ(strict(parser, query), expected) << "query: " << query;
}

// The text term of `word` on the field "text" (field 0), as debug shows it.
std::string t(const std::string& word) { return "text(type=Str, \"" + word + "\")"; }

// The store's parser: one default field, every setting at its default.
TEST(QueryParser, WorkedExamples) {
  const Fields s = make_fields();
  // "text" is the single default field, so an unqualified word becomes one leaf rather than one
  // per field.
  const QueryParser parser(s.schema, {s.text}, tokenizer::TokenizerManager());
  // Quotes are not what makes a phrase: hello-world is one literal that the tokenizer splits in
  // two, so it gives the same leaf as "Hello World". For -a the parser adds (Should, All), since
  // an exclusion needs something to exclude from, and still reports the error. A clause that fails
  // outright, such as nosuch:a, leaves an empty clause.
  expect_lenient(parser, {
      {"hello", "Leaf(Term " + t("hello") + ")", {}},
      {"hello world", "Clause[(Should, Leaf(Term " + t("hello") + ")), (Should, Leaf(Term " + t("world") + "))]", {}},
      {"\"Hello World\"", "Leaf(Phrase [(0, " + t("hello") + "), (1, " + t("world") + ")], slop 0, prefix off)", {}},
      {"hello-world", "Leaf(Phrase [(0, " + t("hello") + "), (1, " + t("world") + ")], slop 0, prefix off)", {}},
      {"+a -b", "Clause[(Must, Leaf(Term " + t("a") + ")), (MustNot, Leaf(Term " + t("b") + "))]", {}},
      {"-a",
       "Clause[(MustNot, Leaf(Term " + t("a") + ")), (Should, Leaf(All))]",
       {"Invalid query: Only excluding terms given"}},
      {"a^2", "Boost(Leaf(Term " + t("a") + "), 2)", {}},
      {"nosuch:a", "Clause[]", {"Field does not exist: 'nosuch'"}},
      {"text:[a TO *]", "Leaf(Range{included " + t("a") + ", unbounded})", {}},
      {"text:/a.*/", "Clause[]", {"Unsupported query: Regex queries are not allowed."}},
  });
}

// A parser for an index reads the index's schema and shares its analyzer
// registry: an analyzer registered after the parser was made resolves.
TEST(QueryParser, ForIndexSharesTheIndexAnalyzers) {
  const Fields s = make_fields();
  // The index is created from the same schema, so the handle s.text stays valid for its parser.
  const index::Index index = index::IndexBuilder().schema(s.schema).create_in_ram();
  const QueryParser parser = QueryParser::for_index(index, {s.text});
  // The first half of the check: "nope" is not registered yet, so the lookup fails at parse time.
  expect_strict(parser, {
      {"Hello", "Leaf(Term " + t("hello") + ")"},
      {"odd:A", R"(error: The tokenizer '"nope"' for the field '"odd"' is unknown)"},
  });
  // A local object, yet a registration through it is seen by the parser made earlier, which shows
  // that the registry's contents are shared.
  tokenizer::TokenizerManager registry = index.tokenizers();
  // The whitespace analyzer keeps case, so the "A" expected below shows that this analyzer ran;
  // the default one would have given "a".
  registry.register_("nope", *registry.get("whitespace"));
  EXPECT_EQ(strict(parser, "odd:A"), "Leaf(Term odd(type=Str, \"A\"))");
}

TEST(QueryParser, ErrorTexts) {
  const Fields s = make_fields();
  const QueryParser parser(s.schema, {s.text}, tokenizer::TokenizerManager());
  // Each row reaches one error by the shortest query that triggers it. The integer rows sit one
  // past the limits: 18446744073709551616 is 2^64 and -9223372036854775809 is -2^63 - 1. u:-5 is
  // an invalid digit rather than an overflow, because the unsigned reader accepts no minus sign.
  // For phrase prefixes, 'foo' gives one token and '!!' none, and both fall short of two.
  expect_strict(parser, {
      {"a AND", "error: Syntax Error: a AND"},
      {" (a", "error: Syntax Error:  (a"},
      {"[a TO b]", "error: Unsupported query: Range query need to target a specific field."},
      {"IN [a]", "error: Unsupported query: Set query need to target a specific field."},
      {"text:*", "error: Unsupported query: Exists queries are not supported."},
      {"nosuch:a", "error: Field does not exist: 'nosuch'"},
      {"u:-5", "error: Expected a valid integer: 'IntegerParseError(InvalidDigit)'"},
      {"i:-9223372036854775809", "error: Expected a valid integer: 'IntegerParseError(NegOverflow)'"},
      {"u:18446744073709551616", "error: Expected a valid integer: 'IntegerParseError(PosOverflow)'"},
      {"bytes:YQ", "error: Expected base64: 'InvalidPadding'"},
      {"f:abc", "error: Expected a float value: 'FloatParseError(Invalid)'"},
      {"flag:True", "error: Expected a bool value: 'BoolParseError'"},
      {"-a", "error: Invalid query: Only excluding terms given"},
      {"stored:a", "error: The field 'stored' is not declared as indexed"},
      {"title:\"a b\"", "error: The field 'title' does not have positions indexed"},
      {"basic_attrs.k:\"a b\"", "error: The field 'basic_attrs' does not have positions indexed"},
      {"text:'foo'*", R"(error: The phrase '"foo"' does not produce at least two terms using the tokenizer '"default"')"},
      {"text:'!!'*", R"(error: The phrase '"!!"' does not produce at least two terms using the tokenizer '"default"')"},
      {"odd:a", R"(error: The tokenizer '"nope"' for the field '"odd"' is unknown)"},
      {"date:\"2021-13-01T00:00:00Z\"", "error: The date field has an invalid format"},
      {"facet:abc", "error: The facet field is malformed: Failed to parse the facet string: 'abc'"},
      {"ip:1.2.3", "error: The ip field is malformed: invalid IP address syntax"},
      {"title.x:a", "error: Field does not exist: 'title.x'"},
      {"title.x:[a TO b]", R"(error: Unsupported query: Json path is not supported for field "title")"},
      {"text:[a TO b-c]",
       R"(error: Unsupported query: Range query boundary cannot have multiple tokens: "b-c" )"
       R"([[Term(field=0, type=Str, "b"), Term(field=0, type=Str, "c")]].)"},
      {"text:[a TO !!]", R"(error: Unsupported query: Range query boundary cannot have multiple tokens: "!!" [[]].)"},
      // The first error in query order wins; AllButQueryForbidden comes last.
      {"-nosuch:a", "error: Field does not exist: 'nosuch'"},
      {"u:x f:y", "error: Expected a valid integer: 'IntegerParseError(InvalidDigit)'"},
      {"f:y u:x", "error: Expected a float value: 'FloatParseError(Invalid)'"},
  });
  // Checks the factory's text directly instead of going through a query.
  EXPECT_EQ(std::string(QueryParserError::range_must_not_have_phrase().what()),
            "A range query cannot have a phrase as one of the bounds");

  // With no default fields, a bare word has nowhere to go, while a word that names its field still
  // parses. The error therefore belongs to the literal, not to the parser's setup.
  const QueryParser no_defaults(s.schema, {}, tokenizer::TokenizerManager());
  EXPECT_EQ(strict(no_defaults, "a"), "error: No default field declared and no field specified in query");
  EXPECT_EQ(strict(no_defaults, "text:a"), "Leaf(Term " + t("a") + ")");
}

TEST(QueryParser, RegexClauses) {
  const Fields s = make_fields();
  // Not const, unlike the parsers in most other tests, because the regex setting changes halfway
  // through.
  QueryParser parser(s.schema, {s.text}, tokenizer::TokenizerManager());
  // Refused before the field is looked at.
  EXPECT_EQ(strict(parser, "nosuch:/a/"), "error: Unsupported query: Regex queries are not allowed.");
  // From here on the field checks decide the outcome, so nosuch:/a/ now reports the missing field
  // instead of the regex ban.
  parser.set_regexes_allowed(true);
  expect_strict(parser, {
      {"text:/ab.*/", R"(Leaf(Regex text "ab.*"))"},
      {"/a/", "error: Unsupported query: Regex query need to target a specific field."},
      {"nosuch:/a/", "error: Field does not exist: 'nosuch'"},
      {"attrs.k:/a/", "error: Unsupported query: Regex query does not support json paths."},
      {"u:/a/", "error: Unsupported query: Regex query only supported on text fields"},
      {"text:/a?\?/", "error: Unsupported query: Lazy reptition operators such as '+?' are not allowed."},
  });
  // rfind with position 0 is a starts-with test. The reason given for the malformed pattern
  // follows the prefix and is deliberately not compared.
  EXPECT_EQ(strict(parser, "text:/a(/").rfind("error: Unsupported query: ", 0), 0u);
}

TEST(QueryParser, ValuesByFieldType) {
  const Fields s = make_fields();
  const QueryParser parser(s.schema, {s.text}, tokenizer::TokenizerManager());
  expect_strict(parser, {
      {"u:+5", "Leaf(Term u(type=U64, 5))"},
      {"i:-9223372036854775808", "Leaf(Term i(type=I64, -9223372036854775808))"},
      {"f:\"-1.5e1\"", "Leaf(Term f(type=F64, -15.000000))"},
      {"f:inf", "Leaf(Term f(type=F64, inf))"},
      {"flag:true", "Leaf(Term flag(type=Bool, true))"},
      // A literal holds whole seconds, as the index does; a bound keeps the
      // fraction.
      {"date:'2021-01-01T10:00:00.7+02:00'", "Leaf(Term date(type=Date, 2021-01-01T08:00:00Z))"},
      {"date:>=2021-01-01T10:00:00.7+02:00", "Leaf(Range{included date(type=Date, 2021-01-01T08:00:00.7Z), unbounded})"},
      {"facet:/a/b", "Leaf(Term facet(type=Facet, /a/b))"},
      {"bytes:YWI=", "Leaf(Term bytes(type=Bytes, [97, 98]))"},
      {"ip:1.2.3.4", "Leaf(Term ip(type=IpAddr, 0:0:0:0:0:ffff:102:304))"},
      {"u: IN [1 2]", "Leaf(Set [u(type=U64, 1), u(type=U64, 2)])"},
      // A column-only field serves bounds but not literals.
      {"fast_only:>5", "Leaf(Range{excluded fast_only(type=U64, 5), unbounded})"},
      {"fast_only:5", "error: The field 'fast_only' is not declared as indexed"},
      {"text:>Hello", "Leaf(Range{excluded " + t("hello") + ", unbounded})"},
      {"text:{* TO *}", "Clause[]"},
      {"text:'a b'~3", "Leaf(Phrase [(0, " + t("a") + "), (1, " + t("b") + ")], slop 3, prefix off)"},
      {"text:'a b'*", "Leaf(Phrase [(0, " + t("a") + "), (1, " + t("b") + ")], slop 0, prefix on)"},
      {"title:Word", "Leaf(Term title(type=Str, \"word\"))"},
  });
}

TEST(QueryParser, JsonObjectFields) {
  const Fields s = make_fields();
  // Both a text field and a JSON field are defaults; the JSON one is what lets unknown names
  // resolve to paths.
  const QueryParser parser(s.schema, {s.text, s.attrs}, tokenizer::TokenizerManager());
  // The fallback applies just to names that match no field. In k:a the result is a path in "attrs"
  // with no leaf for "text", whereas text.x:a fails, because "text" exists but has no paths inside
  // it.
  expect_strict(parser, {
      // A number gives the typed term first, then the text term.
      {"attrs.k:5",
       "Clause[(Should, Leaf(Term attrs(type=Json, path=k, type=I64, 5))), "
       "(Should, Leaf(Term attrs(type=Json, path=k, type=Str, \"5\")))]"},
      {"attrs.k:Word", R"(Leaf(Term attrs(type=Json, path=k, type=Str, "word")))"},
      // Several tokens: a phrase with slop 0 whatever the literal said.
      {"attrs.k:'a b'~3",
       R"(Leaf(Phrase [(0, attrs(type=Json, path=k, type=Str, "a")), (1, attrs(type=Json, path=k, type=Str, "b"))], )"
       "slop 0, prefix off)"},
      {"attrs.k:[1 TO x]",
       R"(Leaf(Range{included attrs(type=Json, path=k, type=I64, 1), included attrs(type=Json, path=k, type=Str, "x")}))"},
      // A name that is no field becomes a path inside the default JSON field.
      {"k:a", R"(Leaf(Term attrs(type=Json, path=k, type=Str, "a")))"},
      {"text.x:a", "error: Field does not exist: 'text.x'"},
  });
  // The same query as above without a JSON default: the fallback is gone and the unknown name is
  // an error again.
  const QueryParser without_json(s.schema, {s.text}, tokenizer::TokenizerManager());
  EXPECT_EQ(strict(without_json, "k:a"), "error: Field does not exist: 'k'");
  // A path holding the byte that ends paths in terms gets no typed term.
  const QueryParser with_json(s.schema, {s.text, s.attrs}, tokenizer::TokenizerManager());
  // Built by count, because a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  // The two queries take different routes to a path with a NUL: the first falls back to the
  // default JSON field with a literal, the second names "attrs" and gives a range.
  for (const std::string& query : {"k" + nul + ":5", "attrs.k" + nul + ":[1 TO 2]"}) {
    // Asserts only that parsing completes; the resulting tree is left open.
    EXPECT_NO_THROW(with_json.parse_query_to_logical_ast(query)) << query;
  }
}

TEST(QueryParser, LenientCollectsErrorsInQueryOrder) {
  const Fields s = make_fields();
  const QueryParser parser(s.schema, {s.text}, tokenizer::TokenizerManager());
  // Checks that one bad part does not discard its neighbours. In IN [1 x 3 -2] on an unsigned
  // field, x and -2 each add an error, while 1 and 3 stay in order. Even IN [x] keeps its leaf, as
  // an empty set. The error about excluding terms comes after the leaf errors, which is why the
  // strict route reports the leaf error for such queries.
  expect_lenient(parser, {
      // A bad bound counts as unbounded; the other bound stays.
      {"text:[a TO b-c]", "Leaf(Range{included " + t("a") + ", unbounded})",
       {R"(Unsupported query: Range query boundary cannot have multiple tokens: "b-c" )"
        R"([[Term(field=0, type=Str, "b"), Term(field=0, type=Str, "c")]].)"}},
      // Valid elements stay in order; one error per invalid element.
      {"u: IN [1 x 3 -2]", "Leaf(Set [u(type=U64, 1), u(type=U64, 3)])",
       {"Expected a valid integer: 'IntegerParseError(InvalidDigit)'",
        "Expected a valid integer: 'IntegerParseError(InvalidDigit)'"}},
      {"u: IN [x]", "Leaf(Set [])", {"Expected a valid integer: 'IntegerParseError(InvalidDigit)'"}},
      // Leaf errors first, then the all-negative error.
      {"-nosuch:a -u:x", "Clause[(MustNot, Clause[]), (MustNot, Clause[]), (Should, Leaf(All))]",
       {"Field does not exist: 'nosuch'", "Expected a valid integer: 'IntegerParseError(InvalidDigit)'",
        "Invalid query: Only excluding terms given"}},
      // A literal that gives no token yields nothing and no error; alone it
      // passes, but two of them, or one boosted, count as all-negative.
      {"'!!'", "Clause[]", {}},
      {"'!!' '?\?'", "Clause[(Should, Clause[]), (Should, Clause[]), (Should, Leaf(All))]",
       {"Invalid query: Only excluding terms given"}},
      {"'!!'^2", "Boost(Clause[(Should, Leaf(All))], 2)", {"Invalid query: Only excluding terms given"}},
      {"-a^2", "Clause[(MustNot, Boost(Leaf(Term " + t("a") + "), 2)), (Should, Leaf(All))]",
       {"Invalid query: Only excluding terms given"}},
      {"", "Clause[]", {}},
  });
  // The strict route agrees: empty, blank and tokenless queries give the empty clause and do not
  // throw.
  EXPECT_EQ(strict(parser, ""), "Clause[]");
  EXPECT_EQ(strict(parser, "   "), "Clause[]");
  EXPECT_EQ(strict(parser, "'!!'"), "Clause[]");

  // Several default fields: one that produces a literal drops the others'
  // errors; when none does, the first default field's error is reported.
  const QueryParser mixed(s.schema, {s.stored, s.text}, tokenizer::TokenizerManager());
  // "stored" comes first and fails, "text" succeeds, and the result looks as if "text" were the
  // only default field.
  EXPECT_EQ(lenient(mixed, "a").tree, "Leaf(Term " + t("a") + ")");
  EXPECT_TRUE(lenient(mixed, "a").errors.empty());
  // Both defaults fail here, each for its own reason: "stored" is not indexed, and "a" is no
  // integer for "u".
  const QueryParser failing(s.schema, {s.stored, s.u}, tokenizer::TokenizerManager());
  // The lenient list holds one error per default field, in the order the fields were given; the
  // strict call below throws the first of them.
  EXPECT_EQ(lenient(failing, "a").errors,
            (std::vector<std::string>{"The field 'stored' is not declared as indexed",
                                      "Expected a valid integer: 'IntegerParseError(InvalidDigit)'"}));
  EXPECT_EQ(strict(failing, "a"), "error: The field 'stored' is not declared as indexed");
  // When several defaults succeed, the word becomes a Should clause with one leaf per field, in
  // default-field order.
  const QueryParser two(s.schema, {s.text, s.title}, tokenizer::TokenizerManager());
  EXPECT_EQ(strict(two, "a"), "Clause[(Should, Leaf(Term " + t("a") + ")), (Should, Leaf(Term title(type=Str, \"a\")))]");
}

TEST(QueryParser, BoostsOccursAndSimplification) {
  const Fields s = make_fields();
  QueryParser parser(s.schema, {s.text}, tokenizer::TokenizerManager());
  // Nested clauses are merged into the parent only where the meaning stays the same. (a b) c is
  // Should inside Should, and +(+a +b) is Must inside Must, so both flatten. +(a b) stays nested:
  // lifting a and b to Must would require both words instead of either one. A boost of 400 nines
  // is too large for a float and becomes inf rather than an error.
  expect_strict(parser, {
      {"a^1.0", "Leaf(Term " + t("a") + ")"},
      // 1.00000001 rounds to the 32-bit float 1; 1.0000001 rounds to 1 + 2^-23,
      // which is not below the epsilon and keeps its boost.
      {"a^1.00000001", "Leaf(Term " + t("a") + ")"},
      {"a^1.0000001", "Boost(Leaf(Term " + t("a") + "), 1.0000001)"},
      {"a^1.5", "Boost(Leaf(Term " + t("a") + "), 1.5)"},
      {"a^0", "Boost(Leaf(Term " + t("a") + "), 0)"},
      {"a^" + std::string(400, '9'), "Boost(Leaf(Term " + t("a") + "), inf)"},
      {"(a b) c", "Clause[(Should, Leaf(Term " + t("a") + ")), (Should, Leaf(Term " + t("b") + ")), (Should, Leaf(Term " +
                      t("c") + "))]"},
      {"+(+a +b) c", "Clause[(Must, Leaf(Term " + t("a") + ")), (Must, Leaf(Term " + t("b") + ")), (Should, Leaf(Term " +
                         t("c") + "))]"},
      {"+(a b) c", "Clause[(Must, Clause[(Should, Leaf(Term " + t("a") + ")), (Should, Leaf(Term " + t("b") +
                       "))]), (Should, Leaf(Term " + t("c") + "))]"},
      {"x -(a b)", "Clause[(Should, Leaf(Term " + t("x") + ")), (MustNot, Clause[(Should, Leaf(Term " + t("a") +
                       ")), (Should, Leaf(Term " + t("b") + "))])]"},
  });

  // These settings apply to the parser already used above, so they must come after the first
  // table, whose trees expect no field boosts and Should as the default.
  parser.set_field_boost(s.text, 2.0F);
  parser.set_field_boost(s.attrs, 3.0F);
  parser.set_conjunction_by_default(true);
  // Conjunction by default changes only words without an operator: a b becomes Must, while a OR b
  // stays Should. For attrs.k:5 the boost wraps the typed leaf and the text leaf separately, not
  // the clause around them.
  expect_strict(parser, {
      {"a b", "Clause[(Must, Boost(Leaf(Term " + t("a") + "), 2)), (Must, Boost(Leaf(Term " + t("b") + "), 2))]"},
      {"a OR b", "Clause[(Should, Boost(Leaf(Term " + t("a") + "), 2)), (Should, Boost(Leaf(Term " + t("b") + "), 2))]"},
      // Field boosts reach literals only, never ranges.
      {"text:[a TO b]", "Leaf(Range{included " + t("a") + ", included " + t("b") + "})"},
      {"attrs.k:5",
       "Clause[(Should, Boost(Leaf(Term attrs(type=Json, path=k, type=I64, 5)), 3)), "
       "(Should, Boost(Leaf(Term attrs(type=Json, path=k, type=Str, \"5\")), 3))]"},
  });
}

TEST(QueryParser, HostileQueriesFailCleanly) {
  const Fields s = make_fields();
  const QueryParser parser(s.schema, {s.text}, tokenizer::TokenizerManager());
  // 10,000 levels of parentheses have to come back as an ordinary syntax error; a parser that
  // recursed for each level could exhaust the stack.
  const std::string deep = std::string(10'000, '(') + "a" + std::string(10'000, ')');
  EXPECT_EQ(strict(parser, deep), "error: Syntax Error: " + deep);
  // The two boosts stay as nested nodes. Folding them into one would compute inf * 0, which is
  // NaN.
  EXPECT_EQ(strict(parser, "(a^" + std::string(400, '9') + ")^0"), "Boost(Boost(Leaf(Term " + t("a") + "), inf), 0)");
  // 100 levels are accepted, so the error is about the content: the exclusion is still found
  // beneath the parentheses.
  const std::string nested = std::string(100, '(') + "-a" + std::string(100, ')');
  EXPECT_EQ(strict(parser, nested), "error: Invalid query: Only excluding terms given");
}

}  // namespace
}  // namespace scrivel::query::query_parser::query_parser_test
