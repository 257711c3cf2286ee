/*
 * Checks the tree type without the parser: trees are assembled by hand, then rewritten, given
 * fields, compared, hashed or copied. Building them directly allows shapes such as duplicate
 * children and nested one-child clauses to reach rewrite_ast unsimplified. Results are mostly
 * compared through debug(), while the hash is also checked against fixed values so that its byte
 * form cannot drift unnoticed.
 */
#include "scrivel/query_grammar/user_input_ast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "scrivel/query_grammar/query_grammar.h"

namespace scrivel::query_grammar {
namespace {

// Builds an unquoted term with no slop and no prefix. The phrase comes first here, though the
// struct itself starts with the field.
UserInputAst lit(std::string phrase, std::optional<std::string> field = std::nullopt) {
  return UserInputLeaf{UserInputLiteral{std::move(field), std::move(phrase), Delimiter::None, 0, false}};
}

// Keeps the children exactly as given; nothing is merged or lifted until rewrite_ast runs.
UserInputAst clause(std::vector<OccurAst> children) { return UserInputAst::Clause{std::move(children)}; }

// The missing occur, which debug() prints as "none".
constexpr std::optional<Occur> NONE = std::nullopt;

// A one-child clause is lifted when its own pair has no occur: (none, Clause[(Must, "a")]) becomes
// (Must, "a"). Under Should it stays, since lifting would have to drop one of the two occurs. Two
// children are duplicates when both occur and tree match. The Boost row shows that the rewrite
// leaves the tree inside a boost alone.
TEST(UserInputAst, RewriteRemovesDuplicatesAndLiftsSingleChildren) {
  struct Case {
    UserInputAst input;
    std::string rewritten;
  };
  const std::vector<Case> cases = {
      {clause({{NONE, lit("a")}, {NONE, lit("a")}}), R"(Clause[(none, "a")])"},
      {clause({{NONE, clause({{Occur::Must, lit("a")}})}, {NONE, lit("b")}}), R"(Clause[(Must, "a"), (none, "b")])"},
      {clause({{Occur::Should, clause({{Occur::MustNot, lit("a")}})}}), R"(Clause[(Should, Clause[(MustNot, "a")])])"},
      {UserInputAst::Boost(clause({{NONE, lit("a")}, {NONE, lit("a")}}), 2),
       R"(Boost(Clause[(none, "a"), (none, "a")], 2))"},
      {clause({{Occur::Must, lit("a")}, {Occur::Should, lit("a")}}), R"(Clause[(Must, "a"), (Should, "a")])"},
      // Lifted pairs take no part in duplicate removal.
      {clause({{NONE, clause({{Occur::Must, lit("a")}})}, {Occur::Must, lit("a")}}),
       R"(Clause[(Must, "a"), (Must, "a")])"},
      // Duplicates are removed within one clause, never across levels.
      {clause({{NONE, lit("a")}, {Occur::Must, clause({{NONE, lit("a")}, {NONE, lit("b")}})}}),
       R"(Clause[(none, "a"), (Must, Clause[(none, "a"), (none, "b")])])"},
      // Children first: two levels of single children flatten level by level.
      {clause({{NONE, clause({{NONE, clause({{Occur::MustNot, lit("a")}})}})}, {NONE, lit("b")}}),
       R"(Clause[(MustNot, "a"), (none, "b")])"},
      // The root stays a clause.
      {clause({{NONE, lit("a")}}), R"(Clause[(none, "a")])"},
      {lit("a"), R"("a")"},
  };
  // The rewritten tree is compared as text, and a failure also prints the input tree to identify
  // the row.
  for (const Case& c : cases) EXPECT_EQ(rewrite_ast(c.input).debug(), c.rewritten) << c.input.debug();
}

// The tree holds one child for each case: a literal with no field, one that keeps its own, All
// turning into Exists, a regex reached through a boost, a set and a range.
TEST(UserInputAst, SetDefaultFieldAndSetField) {
  UserInputAst tree = clause({{NONE, lit("a")},
                              {NONE, lit("b", "other")},
                              {NONE, UserInputLeaf{UserInputLeaf::All{}}},
                              {NONE, UserInputAst::Boost(UserInputLeaf{UserInputLeaf::Regex{std::nullopt, "r"}}, 3)},
                              {NONE, UserInputLeaf{UserInputLeaf::Set{std::nullopt, {"x"}}}},
                              {NONE, UserInputLeaf{UserInputLeaf::Range{std::nullopt, UserInputBound::inclusive("1"),
                                                                        UserInputBound::unbounded()}}}});
  tree.set_default_field("title");
  EXPECT_EQ(tree.debug(),
            R"(Clause[(none, title:"a"), (none, other:"b"), (none, Exists(title)), (none, Boost(Regex(title, "r"), 3)), )"
            R"((none, Set(title, ["x"])), (none, Range(title, Inclusive("1"), Unbounded))])");

  // Unlike the default field, a field set directly on All is dropped and does not turn it into
  // Exists. The last check shows that an absent field clears the existing "g".
  EXPECT_EQ(UserInputAst(UserInputLeaf{UserInputLeaf::All{}}.set_field("f")).debug(), "All");
  EXPECT_EQ(UserInputAst(UserInputLeaf{UserInputLeaf::Exists{}}.set_field("f")).debug(), "Exists(f)");
  EXPECT_EQ(UserInputAst(UserInputLeaf{UserInputLiteral{"g", "a", Delimiter::None, 0, false}}.set_field(std::nullopt)).debug(), R"("a")");
}

// An open end and a literal star give the same text, so code that must tell them apart has to look
// at the bound's kind.
TEST(UserInputAst, TermStr) {
  EXPECT_EQ(UserInputBound::unbounded().term_str(), "*");
  EXPECT_EQ(UserInputBound::inclusive("*").term_str(), "*");
  EXPECT_EQ(UserInputBound::exclusive("b").term_str(), "b");
}

// Equal trees must share a hash. Unequal trees may collide in principle, so the second table
// claims different hashes just for its own rows.
TEST(UserInputAst, EqualityAndHashAgree) {
  // Negating a NaN flips its sign bit, so the first pair has different bits and passes only
  // through the canonical form.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<UserInputAst, UserInputAst>> equal = {
      {UserInputAst::Boost(lit("a"), nan), UserInputAst::Boost(lit("a"), -nan)},
      {UserInputAst::Boost(lit("a"), 0.0), UserInputAst::Boost(lit("a"), -0.0)},
      {clause({{NONE, lit("a")}}), clause({{NONE, lit("a")}})},
  };
  for (const auto& [a, b] : equal) {
    EXPECT_EQ(a, b) << a.debug();
    EXPECT_EQ(a.hash_value(), b.hash_value()) << a.debug();
  }
  // Each of these three differs from lit("a") in a single member, so a member left out of the hash
  // makes its row fail.
  UserInputLiteral quoted{std::nullopt, "a", Delimiter::DoubleQuotes, 0, false};
  UserInputLiteral slop{std::nullopt, "a", Delimiter::None, 1, false};
  UserInputLiteral prefix{std::nullopt, "a", Delimiter::None, 0, true};
  // The row pairing no occur with Should checks that a missing occur is hashed as a state of its
  // own.
  const std::vector<std::pair<UserInputAst, UserInputAst>> different = {
      {lit("a"), UserInputLeaf{quoted}},
      {lit("a"), UserInputLeaf{slop}},
      {lit("a"), UserInputLeaf{prefix}},
      {lit("a"), lit("a", "f")},
      {lit("ab"), clause({{NONE, lit("a")}, {NONE, lit("b")}})},
      {clause({{Occur::Must, lit("a")}}), clause({{Occur::Should, lit("a")}})},
      {clause({{NONE, lit("a")}}), clause({{Occur::Should, lit("a")}})},
      {UserInputAst::Boost(lit("a"), 2), UserInputAst::Boost(lit("a"), 3)},
      {UserInputLeaf{UserInputLeaf::Range{std::nullopt, UserInputBound::inclusive("a"), UserInputBound::unbounded()}},
       UserInputLeaf{UserInputLeaf::Range{std::nullopt, UserInputBound::exclusive("a"), UserInputBound::unbounded()}}},
  };
  for (const auto& [a, b] : different) {
    EXPECT_NE(a, b) << a.debug();
    EXPECT_NE(a.hash_value(), b.hash_value()) << a.debug();
  }
}

// The literal comes to 39 bytes: three 8-byte values for node, leaf kind and field flag, 2 for the
// text, 8 for the delimiter, 4 for slop and 1 for prefix. Any change to order or width breaks
// these values.
TEST(UserInputAst, HashIsFnv1aOverTheStructuralBytes) {
  // Reference values computed independently from the byte layout: Leaf 2,
  // Literal 0, no field, "a" 0xFF, delimiter None 2, slop 0 (4 bytes),
  // prefix 0 (1 byte); a boost prefixes 1 and appends the factor's bits.
  EXPECT_EQ(lit("a").hash_value(), 0xb59cc88b66b21adfULL);
  // The factor 2.0 has the bits 0x4000000000000000, so it adds seven zero bytes and then 0x40.
  EXPECT_EQ(UserInputAst(UserInputAst::Boost(lit("a"), 2.0)).hash_value(), 0x1f472124f9d0edc4ULL);
}

// Changes the copy through its boost. If the two shared the inner tree, the original would show
// the field "f" as well.
TEST(UserInputAst, CopiesAreDeep) {
  UserInputAst original = UserInputAst::Boost(clause({{NONE, lit("a")}}), 2);
  UserInputAst copy = original;
  copy.set_default_field("f");
  EXPECT_EQ(original.debug(), R"(Boost(Clause[(none, "a")], 2))");
  EXPECT_EQ(copy.debug(), R"(Boost(Clause[(none, f:"a")], 2))");
}

}  // namespace
}  // namespace scrivel::query_grammar
