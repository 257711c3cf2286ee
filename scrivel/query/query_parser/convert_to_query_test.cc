/*
 * Checks the conversion from three sides: whole logical trees, single literals and complete query
 * strings. Small helpers build the trees and the expected debug texts, so that most cases compare
 * one string with another. Where the debug text would not show a property, the test casts the
 * result to its concrete query class and reads the property there. Tree cases run simplify()
 * before converting, and the query strings go through QueryParser::parse_query.
 */
#include "scrivel/query/query_parser/convert_to_query.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "scrivel/error/error.h"
#include "scrivel/query/phrase_prefix_query/phrase_prefix_query.h"
#include "scrivel/query/phrase_query/phrase_query.h"
#include "scrivel/query/range_query/range_query.h"
#include "scrivel/query/term_query/term_query.h"

namespace scrivel::query::query_parser::convert_to_query_test {
namespace {

using schema::Term;

// The parsing test relies on this id as well: it adds its own body field first, so that field and
// BODY share id 0.
const schema::Field BODY(0);
const schema::Field TITLE(1);

Term term(std::string_view text, schema::Field field = BODY) { return Term::from_field_text(field, text); }
LogicalAst leaf(std::string_view text) { return LogicalAst(LogicalLiteral{term(text)}); }
// Builds the Boost node directly. LogicalAst::boost would return the bare tree for a factor of 1,
// and the case that keeps such a boost could not be written with it.
LogicalAst boost(LogicalAst tree, float factor) {
  return LogicalAst(LogicalAst::Boost{std::make_unique<LogicalAst>(std::move(tree)), factor});
}
std::pair<Occur, LogicalAst> must(LogicalAst tree) { return {Occur::Must, std::move(tree)}; }
std::pair<Occur, LogicalAst> should(LogicalAst tree) { return {Occur::Should, std::move(tree)}; }
std::pair<Occur, LogicalAst> must_not(LogicalAst tree) { return {Occur::MustNot, std::move(tree)}; }
template <typename... Children>
LogicalAst clause(Children... children) {
  // The children are pushed one at a time because a LogicalAst owns its parts through unique_ptr
  // and can't be copied, which rules out an initializer list.
  LogicalAst::Clause c;
  (c.children.push_back(std::move(children)), ...);
  return LogicalAst(std::move(c));
}

// Expected debug texts.
std::string t(std::string_view text) { return "TermQuery(" + term(text).debug() + ")"; }
// The minimum is written out by each case. The cases expect 1 when the clause holds nothing but
// Should children, and 0 as soon as a Must or MustNot stands beside them.
std::string b(int minimum, const std::vector<std::pair<std::string, std::string>>& clauses) {
  std::string text = "BooleanQuery { subqueries: [";
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    text += (i > 0 ? ", (" : "(") + clauses[i].first + ", " + clauses[i].second + ")";
  }
  return text + "], minimum_number_should_match: " + std::to_string(minimum) + " }";
}
const std::string EMPTY = "EmptyQuery";

// Simplification, trimming and conversion of whole trees, by the debug text
// of the query built.
TEST(ConvertToQuery, TreesConvertAfterSimplifyAndTrim) {
  struct Case {
    const char* name;
    // A function rather than a finished tree: simplify() consumes its tree, and the loop sees each
    // case as const, so a fresh tree is built when the case runs.
    std::function<LogicalAst()> tree;
    std::string want;
  };
  // The cases pin where flattening stops. A Must clause holding Must a and Must b dissolves into
  // its parent, but one mixed child occur, a MustNot or a boost in between keeps the nesting. In
  // the case with dropped children, the minimum is 1 although the tree also had a MustNot, which
  // shows that empty children go before the boolean query is created.
  const Case cases[] = {
      {"empty clause", [] { return clause(); }, EMPTY},
      {"empty clauses at any depth",
       [] { return clause(must(clause()), should(clause(must_not(clause()), should(clause())))); }, EMPTY},
      {"must not over an empty clause", [] { return clause(must_not(clause())); }, EMPTY},
      {"boost over nothing", [] { return boost(clause(), 2.0f); }, "Boost(query=EmptyQuery, boost=2)"},
      {"boost of 1 is kept", [] { return boost(leaf("a"), 1.0f); }, "Boost(query=" + t("a") + ", boost=1)"},
      {"one should", [] { return clause(should(leaf("a"))); }, b(1, {{"Should", t("a")}})},
      {"one must", [] { return clause(must(leaf("a"))); }, b(0, {{"Must", t("a")}})},
      {"should and must not", [] { return clause(should(leaf("a")), must_not(leaf("b"))); },
       b(0, {{"Should", t("a")}, {"MustNot", t("b")}})},
      {"nested musts are flattened",
       [] { return clause(must(clause(must(leaf("a")), must(leaf("b")))), should(leaf("c"))); },
       b(0, {{"Must", t("a")}, {"Must", t("b")}, {"Should", t("c")}})},
      {"mixed occurs stay nested", [] { return clause(should(clause(must(leaf("a")), should(leaf("b"))))); },
       b(1, {{"Should", b(0, {{"Must", t("a")}, {"Should", t("b")}})}})},
      {"nested must not stays nested", [] { return clause(must_not(clause(must_not(leaf("a"))))); },
       b(0, {{"MustNot", b(0, {{"MustNot", t("a")}})}})},
      {"no flattening through a boost", [] { return clause(must(boost(clause(must(leaf("a"))), 2.0f))); },
       b(0, {{"Must", "Boost(query=" + b(0, {{"Must", t("a")}}) + ", boost=2)"}})},
      {"empty children dropped", [] { return clause(should(clause()), should(leaf("a")), must_not(clause())); },
       b(1, {{"Should", t("a")}})},
      {"match all", [] { return LogicalAst(LogicalLiteral{LogicalLiteral::All{}}); }, "AllQuery"},
  };
  const FuzzySettings no_fuzzy;
  for (const Case& c : cases) {
    // Flattening happens only in this step; conversion by itself trims empty clauses but leaves
    // nested ones nested.
    LogicalAst simplified = c.tree().simplify();
    EXPECT_EQ(convert_to_query(no_fuzzy, std::move(simplified))->debug_text(), c.want) << c.name;
  }
}

TEST(ConvertToQuery, Leaves) {
  // A term on a fuzzy field becomes fuzzy; elsewhere a term query with frequencies.
  const FuzzySettings fuzzy = {{TITLE.field_id(), Fuzzy{true, 1, true}}};
  // The text shows that distance, transposition flag and prefix flag all arrive from the settings
  // of the term's own field.
  EXPECT_EQ(convert_literal_to_query(fuzzy, LogicalLiteral{term("a", TITLE)})->debug_text(),
            "FuzzyTermQuery { term: " + term("a", TITLE).debug() +
                ", distance: 1, transposition_cost_one: true, prefix: true }");
  // The same settings are passed, but they have no entry for BODY, so this term must stay an
  // ordinary term query.
  const QueryPtr plain = convert_literal_to_query(fuzzy, LogicalLiteral{term("a")});
  // The expected text of a term query names only the term, so the record option has to be read
  // from the object itself.
  const auto* term_query = dynamic_cast<const TermQuery*>(plain.get());
  ASSERT_NE(term_query, nullptr);
  EXPECT_EQ(term_query->index_record_option(), schema::IndexRecordOption::WithFreqs);

  // Ranges keep their bounds; sets are grouped, sorted and deduplicated.
  const QueryPtr range = convert_literal_to_query(
      {}, LogicalLiteral{LogicalLiteral::Range{TermBound::excluded(term("a")), TermBound::unbounded()}});
  const auto* range_query = dynamic_cast<const range_query::RangeQuery*>(range.get());
  ASSERT_NE(range_query, nullptr);
  EXPECT_EQ(range_query->bounds().lower_bound, common::Bound<Term>::excluded(term("a")));
  EXPECT_TRUE(range_query->bounds().upper_bound.is_unbounded());
  // The input b, a, b must come out as a, b under the one field.
  EXPECT_EQ(convert_literal_to_query({}, LogicalLiteral{LogicalLiteral::Set{{term("b"), term("a"), term("b")}}})
                ->debug_text(),
            "TermSetQuery { terms_map: {" + BODY.debug() + ": [" + term("a").debug() + ", " + term("b").debug() + "]} }");
}

}  // namespace
}  // namespace scrivel::query::query_parser::convert_to_query_test

namespace scrivel::query::query_parser::convert_to_query_test {
namespace {

// The whole parse, from text to query tree.
TEST(ConvertToQuery, ParseQueryRunsThroughTheConversion) {
  // Field ids follow the order of the add calls: body becomes 0 and n becomes 1, which is why the
  // range expectation below uses Field(1).
  schema::SchemaBuilder builder;
  builder.add_text_field("body", schema::TextOptions().set_indexing_options(schema::TextFieldIndexing().set_index_option(
                                     schema::IndexRecordOption::WithFreqsAndPositions)));
  builder.add_field(schema::FieldEntry("n", schema::FieldType::u64(schema::NumericOptions().set_indexed())));
  const schema::Schema schema = builder.build();
  // BODY is the default field, so the words without a field name in the queries below are searched
  // there.
  const QueryParser parser(schema, {BODY}, tokenizer::TokenizerManager());
  // The minimum is 0 here although there is no Must-only clause to compare with: neither child is
  // a Should.
  EXPECT_EQ(parser.parse_query("+a -b")->debug_text(), b(0, {{"Must", t("a")}, {"MustNot", t("b")}}));
  EXPECT_EQ(parser.parse_query("a^2")->debug_text(), "Boost(query=" + t("a") + ", boost=2)");
  // Quoted words get their token positions 0 and 1 as offsets, and the number after the tilde
  // becomes the slop.
  EXPECT_EQ(parser.parse_query("\"a b\"~1")->debug_text(),
            "PhraseQuery { field: " + BODY.debug() + ", phrase_terms: [(0, " + term("a").debug() + "), (1, " +
                term("b").debug() + ")], slop: 1 }");
  // The square bracket makes 3 an included bound. The star leaves the upper side unbounded, so the
  // curly brace after it has no effect.
  EXPECT_EQ(parser.parse_query("n:[3 TO *}")->debug_text(),
            "RangeQuery { bounds: BoundsRange { lower_bound: Included(" +
                Term::from_field_u64(schema::Field(1), 3).debug() + "), upper_bound: Unbounded } }");
}

}  // namespace
}  // namespace scrivel::query::query_parser::convert_to_query_test

namespace scrivel::query::query_parser::convert_to_query_test {
namespace {

LogicalLiteral phrase(std::vector<std::pair<std::size_t, Term>> terms, std::uint32_t slop, bool prefix) {
  return LogicalLiteral{LogicalLiteral::Phrase{std::move(terms), slop, prefix}};
}

TEST(ConvertToQuery, PhrasesAreOrderedByOffset) {
  // The terms go in with offsets 2, 0, 1 and must come out as 0, 1, 2, each still paired with its
  // own offset.
  const QueryPtr exact = convert_literal_to_query({}, phrase({{2, term("c")}, {0, term("a")}, {1, term("b")}}, 2, false));
  const auto* phrase_query = dynamic_cast<const PhraseQuery*>(exact.get());
  ASSERT_NE(phrase_query, nullptr);
  EXPECT_EQ(phrase_query->field(), BODY);
  EXPECT_EQ(phrase_query->phrase_terms(), (PhraseTerms{{0, term("a")}, {1, term("b")}, {2, term("c")}}));
  EXPECT_EQ(phrase_query->slop(), 2u);

  // A prefix phrase: the last word is the prefix, and the slop is dropped.
  const QueryPtr prefixed = convert_literal_to_query({}, phrase({{1, term("b")}, {0, term("a")}}, 3, true));
  // Here b comes first in the input but has the higher offset, so the prefix must be chosen by
  // offset and not by place in the list.
  const auto* prefix_query = dynamic_cast<const PhrasePrefixQuery*>(prefixed.get());
  ASSERT_NE(prefix_query, nullptr);
  EXPECT_EQ(prefix_query->phrase_terms(), (PhraseTerms{{0, term("a")}}));
  EXPECT_EQ(prefix_query->prefix(), (std::pair<std::uint64_t, Term>{1, term("b")}));
  // The conversion passes no expansion limit, so this is the value that the query starts with.
  EXPECT_EQ(prefix_query->max_expansions(), 50u);

  // Broken preconditions of the constructors are errors, not aborts.
  struct Refused {
    std::vector<std::pair<std::size_t, Term>> terms;
    bool prefix;
    std::string message;
  };
  // The two kinds of phrase differ in their lower limit: an exact phrase with one term is refused,
  // while a prefix phrase is refused for having none. A second field is refused in both.
  const Refused refused[] = {
      {{{0, term("a")}}, false, "A phrase query is required to have strictly more than one term."},
      {{{0, term("a")}, {1, term("b", TITLE)}}, false, "All terms from a phrase query must belong to the same field"},
      {{}, true, "A phrase prefix query is required to have at least one term."},
      {{{0, term("a")}, {1, term("b", TITLE)}}, true, "All terms from a phrase query must belong to the same field"},
  };
  for (const Refused& r : refused) {
    // The exception is caught by hand so that its text can be compared. ADD_FAILURE records a
    // missing exception without leaving the loop, and the remaining cases still run.
    try {
      (void)convert_literal_to_query({}, phrase(r.terms, 0, r.prefix));
      ADD_FAILURE() << "accepted: " << r.message;
    } catch (const error::ScrivelError& e) {
      EXPECT_EQ(e.text(), r.message);
    }
  }
}

}  // namespace
}  // namespace scrivel::query::query_parser::convert_to_query_test
