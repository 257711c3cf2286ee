/*
 * Runs the query parser over tables of query strings and compares each resulting tree with its
 * expected debug() text, or expects an Error. Comparing rendered text means one string checks
 * shape, occurs, fields, quotes and boosts together, and a change to debug() shows up here as well
 * as a change to the grammar. Most tests go through two table helpers that keep going after a
 * failed row. The clause aggregator and the escape interpreter are also called directly, with
 * inputs built by hand.
 */
#include "scrivel/query_grammar/query_grammar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scrivel::query_grammar {
namespace {

// Lets an Error pass through to the caller, so a caller must either catch it, as expect_trees
// does, or accept that a rejection ends the test.
std::string parsed(const std::string& query) { return parse_query(query).debug(); }

struct Case {
  std::string query;
  std::string tree;  // UserInputAst::debug() of the result
};

// Turns a rejection into a non-fatal failure, so the rows after it still run. The trace names the
// query for both kinds of failure, which share this one call site.
void expect_trees(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("query: " + c.query);
    try {
      EXPECT_EQ(parsed(c.query), c.tree);
    } catch (const Error&) {
      ADD_FAILURE() << "rejected";
    }
  }
}

// Requires the exception to be an Error; a different exception type fails the row just as a
// successful parse does.
void expect_rejected(const std::vector<std::string>& queries) {
  for (const std::string& query : queries) {
    EXPECT_THROW(parse_query(query), Error) << "query: " << query;
  }
}

// AND binds tighter than OR, so "a AND b OR c" becomes two Should children, the first a clause of
// two Musts. A lone "+a" collapses to the bare term, but a lone "-a" keeps its clause because the
// bare term would lose the MustNot. A repeated "a a" loses its duplicate yet stays a clause, and a
// boost of 1.0 leaves no Boost node.
TEST(QueryGrammar, WorkedExamples) {
  expect_trees({
      {"", "Clause[]"},
      {"a", R"("a")"},
      {"a b", R"(Clause[(none, "a"), (none, "b")])"},
      {"a AND b", R"(Clause[(Must, "a"), (Must, "b")])"},
      {"a OR b", R"(Clause[(Should, "a"), (Should, "b")])"},
      {"a AND b OR c", R"(Clause[(Should, Clause[(Must, "a"), (Must, "b")]), (Should, "c")])"},
      {"a OR b AND c", R"(Clause[(Should, "a"), (Should, Clause[(Must, "b"), (Must, "c")])])"},
      {"a b OR c", R"(Clause[(none, "a"), (Should, "b"), (Should, "c")])"},
      {"a AND b c", R"(Clause[(Should, Clause[(Must, "a"), (Must, "b")]), (none, "c")])"},
      {"+a -b c", R"(Clause[(Must, "a"), (MustNot, "b"), (none, "c")])"},
      {"+a", R"("a")"},
      {"-a", R"(Clause[(MustNot, "a")])"},
      {"NOT a", R"(Clause[(MustNot, "a")])"},
      {"-a OR b", R"(Clause[(Should, Clause[(MustNot, "a")]), (Should, "b")])"},
      {"a AND -b", R"(Clause[(Must, "a"), (MustNot, "b")])"},
      {"x b(c)", R"(Clause[(none, "x"), (none, "b"), (none, "c")])"},
      {"a a", R"(Clause[(none, "a")])"},
      {"(a a) b", R"(Clause[(none, "a"), (none, "b")])"},
      {"(a b)^2", R"(Boost(Clause[(none, "a"), (none, "b")], 2))"},
      {"a^1.0", R"("a")"},
      {"title:(a b)", R"(Clause[(none, title:"a"), (none, title:"b")])"},
      {"title:'a b'~2", R"(title:"a b"/sq~2)"},
      {"abc*", R"("abc*")"},
      {"'abc'*", R"("abc"/sq*)"},
      {"price:[10 TO *}", R"(Range(price, Inclusive("10"), Unbounded))"},
      {"price:>=10", R"(Range(price, Inclusive("10"), Unbounded))"},
      {"tag: IN [a 'b c' -1]", R"(Set(tag, ["a", "b c", "-1"]))"},
      {"title:*", "Exists(title)"},
      {"*", "All"},
      {"title:/ab.*/", R"(Regex(title, "ab.*"))"},
  });
}

// Runs of blanks count as one separator, and blanks may stand on either side of the colon after a
// field name. A query of blanks alone gives the empty clause, not an Error.
TEST(QueryGrammar, BlanksAndOtherWhitespace) {
  expect_trees({
      {" \t\r\n ", "Clause[]"},
      {"  a  \t b \n", R"(Clause[(none, "a"), (none, "b")])"},
      {"a   AND   b", R"(Clause[(Must, "a"), (Must, "b")])"},
      {"title :a", R"(title:"a")"},
      {"title : a", R"(title:"a")"},
  });
  // No-break space, vertical tab, form feed and ideographic space end a word
  // but never separate clauses.
  expect_rejected({"\u00a0", "a\u00a0b", "a\vb", "a\fb", "a\u3000b", "a \u00a0"});
}

// Keywords are upper case; "and" and "or" are plain terms. A sign is taken once and the rest is
// the term, so "-5" excludes "5" while "+-5" requires "-5". Duplicates must match in occur as well
// as in tree: "a OR a" shrinks to one child, but "a OR +a" keeps Should and Must side by side.
// Under OR a negated term is wrapped in its own clause, whereas under AND it stays a direct
// MustNot child.
TEST(QueryGrammar, KeywordsAndSigns) {
  expect_trees({
      {"a and b", R"(Clause[(none, "a"), (none, "and"), (none, "b")])"},
      {"a or b", R"(Clause[(none, "a"), (none, "or"), (none, "b")])"},
      {"NOT (a)", R"(Clause[(MustNot, "a")])"},
      {"NOT +a", R"(Clause[(MustNot, "+a")])"},
      {"NOTa", R"("NOTa")"},
      {"+ >5", R"(Range(none, Exclusive("5"), Unbounded))"},
      {"+-5", R"("-5")"},
      {"-5", R"(Clause[(MustNot, "5")])"},
      {"a b +-5", R"(Clause[(none, "a"), (none, "b"), (Must, "-5")])"},
      {"a OR +a", R"(Clause[(Should, "a"), (Must, "a")])"},
      {"a OR a", R"(Clause[(Should, "a")])"},
      {"a AND a", R"(Clause[(Must, "a")])"},
      {"a OR -b", R"(Clause[(Should, "a"), (Should, Clause[(MustNot, "b")])])"},
      {"-a AND b", R"(Clause[(MustNot, "a"), (Must, "b")])"},
      {"a AND b OR c AND d", R"(Clause[(Should, Clause[(Must, "a"), (Must, "b")]), (Should, Clause[(Must, "c"), (Must, "d")])])"},
  });
  // An operator needs a space after it: a tab or newline there is refused, although both separate
  // ordinary words. A keyword with no operand is refused too, not read as a term.
  expect_rejected({"NOT(a)", "+ a", "--a", "AND a", "a AND", "a OR", "a OR ", "a AND\tb", "a AND\nb", "a AND AND b",
                   "a OR OR b", "OR", "AND", "NOT", "IN", "a NOT", "NOT NOT"});
}

// Slop belongs to quoted phrases, so "a~2" is one word with a tilde in it. Its upper limit is
// 4294967295, the largest 32-bit value. An escaped star keeps its backslash in the phrase, and
// debug() then doubles that backslash, which is why the expected text shows two.
TEST(QueryGrammar, TermsSuffixesAndEscapes) {
  expect_trees({
      {"a~2", R"("a~2")"},
      {"'a b'~4294967295", R"("a b"/sq~4294967295)"},
      {"\"a b\"~0", R"("a b"/dq)"},
      {R"("a \" b")", R"("a \" b"/dq)"},
      {R"('it\'s')", R"("it's"/sq)"},
      {"x:-5*", R"(x:"-5"*)"},
      {"x:-5", R"(x:"-5")"},
      {"x:-5.25", R"(x:"-5.25")"},
      {"x:5x", R"(x:"5x")"},
      {R"(a\:b:c)", R"(a:b:"c")"},
      {R"(a\ b)", R"("a b")"},
      {R"(a\*b)", R"("a\\*b")"},
      {R"(a\\b)", R"("a\\b")"},
      {R"(\-a)", R"("-a")"},
      {"x a b-c", R"(Clause[(none, "x"), (none, "a"), (none, "b-c")])"},
      {"caf\u00e9:th\u00e9", "caf\u00e9:\"th\u00e9\""},
      {"a.b:c", R"(a.b:"c")"},
  });
  // One past the 32-bit limit is an Error and does not wrap to 0. After a colon, a leading minus
  // must begin a number, so "x:-5x" fails where "x:5x" passes.
  expect_rejected({"'a b'~", "'a b'~4294967296", "x:-5x", "'a b", "\"a b", R"('a\')", "a\\", R"(\-a:b)",
                   "-:a"});
}

// A star is an open end inside brackets but plain text after a comparison, so "title:>*" has the
// exclusive bound "*". A comparison with nothing after it falls back to a word. In a field group a
// star becomes Exists on that field, while in a group without a field it stays All.
TEST(QueryGrammar, RangesSetsExistsRegexes) {
  expect_trees({
      {"title:[a TO b ]", R"(Range(title, Inclusive("a"), Inclusive("b")))"},
      {"title:{ a TO b}", R"(Range(title, Exclusive("a"), Exclusive("b")))"},
      {"title:[a TO b}", R"(Range(title, Inclusive("a"), Exclusive("b")))"},
      {"title:{* TO *}", "Range(title, Unbounded, Unbounded)"},
      {"n:[-5 TO -1.5]", R"(Range(n, Inclusive("-5"), Inclusive("-1.5")))"},
      {"d:[2020-01-01T00:00:00Z TO *]", R"(Range(d, Inclusive("2020-01-01T00:00:00Z"), Unbounded))"},
      {"title:>*", R"(Range(title, Exclusive("*"), Unbounded))"},
      {"title:<=b", R"(Range(title, Unbounded, Inclusive("b")))"},
      {"title:< b", R"(Range(title, Unbounded, Exclusive("b")))"},
      {"title:>=", R"(title:">=")"},
      {"tag: IN []", "Set(tag, [])"},
      {"tag: IN [ ]", "Set(tag, [])"},
      {"tag:IN  [\"x y\"]", R"(Set(tag, ["x y"]))"},
      {"title:*^2", "Boost(Exists(title), 2)"},
      {"title:(*)", "Exists(title)"},
      {"title:(a other:b *)", R"(Clause[(none, title:"a"), (none, other:"b"), (none, Exists(title))])"},
      {"(*)", "All"},
      {"*abc", R"("*abc")"},
      {"/ab/", R"(Regex(none, "ab"))"},
      {"(/ab/)", R"(Regex(none, "ab"))"},
      {R"(t:/a\/b\d/)", R"(Regex(t, "a/b\\d"))"},
      {"/ab/^2", R"(Boost("/ab/", 2))"},
      // Without its closing slash a pattern is an ordinary word.
      {"/ab", R"("/ab")"},
      {"t:/a b/", R"(Regex(t, "a b"))"},
  });
  // Blanks alone between set brackets are accepted, but a blank after the last element is not.
  expect_rejected({"title:[a TO b TO c]", "title:[a TO b", "title:[a b]", "title:[aTO b]", "tag: IN [a ]",
                   "tag:IN[a]", "tag: IN [a", "*^2", "+ *", "- *", "x:[a TO b]c", "()", "title:()"});
}

// The factor is read as a double: 1.0000000000000001 rounds to exactly 1 and drops the node, 400
// nines overflow to inf, and a 1 after 400 zeros underflows to 0. NOT puts the boost around the
// negated clause, while a minus sign leaves it inside.
TEST(QueryGrammar, Boosts) {
  expect_trees({
      {"a^0", R"(Boost("a", 0))"},
      {"a^1", R"("a")"},
      {"a^2.5", R"(Boost("a", 2.5))"},
      {"a^1.0000000000000001", R"("a")"},
      {"NOT a^2", R"(Boost(Clause[(MustNot, "a")], 2))"},
      {"-a^3", R"(Clause[(MustNot, Boost("a", 3))])"},
      {"a^" + std::string(400, '9'), R"(Boost("a", inf))"},
      {"a^0." + std::string(400, '0') + "1", R"(Boost("a", 0))"},
      {"x a^2b", R"(Clause[(none, "x"), (none, Boost("a", 2)), (none, "b")])"},
  });
  // Digits are needed on both sides of the decimal point, and a sign is not accepted.
  expect_rejected({"a^.5", "a^-2", "a^b", "a^2b", "a^", "a^2."});
}

// The two tables mirror each other: text that is refused as the first clause is split into several
// clauses once another clause precedes it, as in "a(b)" against "x a(b)".
TEST(QueryGrammar, FirstClauseMustBeFollowedByABlank) {
  expect_rejected({"a(b)", "a:b:c", "a^2b", "'a'~2b", "x:[a TO b]c", "'a''b'"});
  expect_trees({
      {"x a(b)", R"(Clause[(none, "x"), (none, "a"), (none, "b")])"},
      {"x 'a''b'", R"(Clause[(none, "x"), (none, "a"/sq), (none, "b"/sq)])"},
      {"x a+b", R"(Clause[(none, "x"), (none, "a+b")])"},
      {"x a(b)(c)", R"(Clause[(none, "x"), (none, "a"), (none, "b"), (none, "c")])"},
  });
}

// Depth MAX_NESTING parses and one more is an Error, whether it comes from parentheses, NOTs or
// field groups. The 10,000-level inputs check that excess depth ends in an Error and does not
// exhaust the stack.
TEST(QueryGrammar, NestingIsBounded) {
  const auto nested = [](int depth) { return std::string(depth, '(') + "a" + std::string(depth, ')'); };
  EXPECT_EQ(parsed(nested(MAX_NESTING)), R"("a")");
  expect_rejected({nested(MAX_NESTING + 1), nested(10'000), std::string(10'000, '('), std::string(10'000, ')')});

  std::string nots;
  for (int i = 0; i < MAX_NESTING; ++i) nots += "NOT ";
  EXPECT_NO_THROW(parse_query(nots + "a"));
  expect_rejected({nots + "NOT a"});

  std::string groups;
  for (int i = 0; i < MAX_NESTING + 1; ++i) groups += "f:(";
  expect_rejected({groups + "a" + std::string(MAX_NESTING + 1, ')')});

  // Each level holds a second clause that fails deep inside: parsing the
  // first clause once keeps this linear.
  std::string wide;
  for (int i = 0; i < MAX_NESTING; ++i) wide += "(x ";
  expect_rejected({wide + "a"});
}

// The inputs are a byte that no UTF-8 text contains, a lead byte with nothing after it, and a
// three-byte sequence cut after two.
TEST(QueryGrammar, RejectsMalformedUtf8) { expect_rejected({"a \xff", "\xc3", "a\xe2\x82"}); }

// Problems are returned beside the tree and not thrown, so an operator before the first term
// yields both an error and a usable result.
TEST(QueryGrammarAggregation, OperatorBeforeFirstTermAndMissingTrees) {
  std::vector<BooleanItem> items;
  items.push_back({BinaryOperand::And, std::nullopt, UserInputAst(UserInputLeaf{UserInputLiteral{std::nullopt, "a", Delimiter::None, 0, false}})});
  // An item without a tree is skipped together with its operator. Were this Or honoured, "a" and
  // "b" would not end up as two Musts in one clause.
  items.push_back({BinaryOperand::Or, std::nullopt, std::nullopt});
  items.push_back({BinaryOperand::And, std::nullopt, UserInputAst(UserInputLeaf{UserInputLiteral{std::nullopt, "b", Delimiter::None, 0, false}})});
  auto [tree, errors] = aggregate_infallible_expressions(std::move(items));
  EXPECT_EQ(tree.debug(), R"(Clause[(Must, "a"), (Must, "b")])");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (LenientErrorInternal{0, "Found unexpected boolean operator before term"}));

  EXPECT_EQ(aggregate_infallible_expressions({}).first.debug(), "Clause[]");
  std::vector<BooleanItem> negated;
  negated.push_back({std::nullopt, Occur::MustNot, UserInputAst(UserInputLeaf{UserInputLiteral{std::nullopt, "a", Delimiter::None, 0, false}})});
  EXPECT_EQ(aggregate_infallible_expressions(std::move(negated)).first.debug(), R"(Clause[(MustNot, "a")])");
}

// The backslash goes before most characters but stays before a star or a tilde. The no-break space
// case checks that an escaped character of more than one byte is kept whole.
TEST(QueryGrammarEscapes, InterpretEscape) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(a\:b)", "a:b"},      {R"(a\\b)", R"(a\b)"},  {R"(a\*b)", R"(a\*b)"},
      {R"(a\-b)", "a-b"},      {R"(a\ b)", "a b"},     {"a\\\u00a0b", "a\u00a0b"},
      {R"(\(\)\[\])", "()[]"}, {R"(a\~1)", R"(a\~1)"}, {"plain", "plain"},
  };
  for (const auto& [raw, text] : cases) EXPECT_EQ(interpret_escape(raw), text) << raw;
}

}  // namespace
}  // namespace scrivel::query_grammar
