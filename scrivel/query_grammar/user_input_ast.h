// The query as the user wrote it: what the grammar produces and the query
// parser consumes. Operators and signs have become occurs; field names, terms,
// bounds and patterns are still text. Every type is a plain value: copies are
// deep and equality is structural.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "scrivel/query_grammar/occur.h"

namespace scrivel::query_grammar {

// How a term was written.
enum class Delimiter : std::uint8_t {
  SingleQuotes = 0,
  DoubleQuotes = 1,
  None = 2,
};

struct UserInputBound {
  enum class Kind : std::uint8_t { Inclusive = 0, Exclusive = 1, Unbounded = 2 };

  static UserInputBound inclusive(std::string text) { return {Kind::Inclusive, std::move(text)}; }
  static UserInputBound exclusive(std::string text) { return {Kind::Exclusive, std::move(text)}; }
  static UserInputBound unbounded() { return {Kind::Unbounded, {}}; }

  // The bound's text; "*" for an unbounded bound.
  std::string term_str() const { return kind == Kind::Unbounded ? std::string("*") : text; }

  Kind kind = Kind::Unbounded;
  std::string text;  // empty when unbounded
  friend bool operator==(const UserInputBound&, const UserInputBound&) = default;
};

struct UserInputLiteral {
  std::optional<std::string> field_name;
  std::string phrase;  // the term or phrase text
  Delimiter delimiter = Delimiter::None;
  std::uint32_t slop = 0;  // word distance allowed inside a phrase
  bool prefix = false;     // the last word is a prefix
  friend bool operator==(const UserInputLiteral&, const UserInputLiteral&) = default;
};

struct UserInputLeaf {
  struct All {
    friend bool operator==(const All&, const All&) = default;
  };
  struct Range {
    std::optional<std::string> field;
    UserInputBound lower;
    UserInputBound upper;
    friend bool operator==(const Range&, const Range&) = default;
  };
  struct Set {
    std::optional<std::string> field;
    std::vector<std::string> elements;
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct Exists {
    std::string field;
    friend bool operator==(const Exists&, const Exists&) = default;
  };
  struct Regex {
    std::optional<std::string> field;
    std::string pattern;
    friend bool operator==(const Regex&, const Regex&) = default;
  };
  // Alternatives in the order of their variant index.
  using Value = std::variant<UserInputLiteral, All, Range, Set, Exists, Regex>;

  // The freshly parsed leaf with the field written before it: literals,
  // ranges, sets and regexes take `field` (absent included), All drops it,
  // Exists takes it and requires it to be present.
  UserInputLeaf set_field(std::optional<std::string> field) &&;
  // A literal, range, set or regex without a field takes `field`; All becomes
  // Exists on it; every other leaf is left as it is.
  void set_default_field(const std::string& field);

  Value value;
  friend bool operator==(const UserInputLeaf&, const UserInputLeaf&) = default;
};

class UserInputAst;
using OccurAst = std::pair<std::optional<Occur>, UserInputAst>;

class UserInputAst {
 public:
  struct Clause {
    std::vector<OccurAst> children;  // in query order; empty for the empty query
    // Defined where UserInputAst is complete.
    friend bool operator==(const Clause& a, const Clause& b);
  };
  struct Boost {
    Boost(UserInputAst inner_tree, double factor);
    Boost(const Boost& other);
    Boost(Boost&&) noexcept = default;
    Boost& operator=(const Boost& other);
    Boost& operator=(Boost&&) noexcept = default;
    ~Boost();

    std::unique_ptr<UserInputAst> inner;  // never null
    double factor;
    // Inner trees equal, factors equal as ordered floats: NaN equals NaN and
    // -0.0 equals +0.0.
    friend bool operator==(const Boost& a, const Boost& b);
  };
  struct Leaf {
    UserInputLeaf leaf;
    friend bool operator==(const Leaf&, const Leaf&) = default;
  };
  using Node = std::variant<Clause, Boost, Leaf>;

  UserInputAst(Clause clause) : node(std::move(clause)) {}
  UserInputAst(Boost boost) : node(std::move(boost)) {}
  UserInputAst(Leaf leaf) : node(std::move(leaf)) {}
  UserInputAst(UserInputLeaf leaf) : node(Leaf{std::move(leaf)}) {}

  // The clause with no children.
  static UserInputAst empty_query() { return Clause{}; }
  // A clause holding the one pair (occur, tree).
  static UserInputAst unary(UserInputAst tree, Occur occur);

  // Gives every literal, range, set and regex without a field `field`, and
  // turns All into Exists on it, through clauses and boosts.
  void set_default_field(const std::string& field);

  // FNV-1a (64-bit) over the tree's structural byte form; equal trees hash
  // equal.
  std::uint64_t hash_value() const;

  // A compact rendering for diagnostics and tests, e.g.
  //   Clause[(Must, "a"), (none, title:"b c"/dq~2)]  Boost("a", 2)
  //   Range(price, Inclusive("10"), Unbounded)  Set(tag, ["a"])  Exists(title)
  //   Regex(title, "ab.*")  All
  // A literal is [field:]"phrase", then /sq or /dq for quotes, ~slop when not
  // zero and * for a prefix.
  std::string debug() const;

  Node node;
  friend bool operator==(const UserInputAst&, const UserInputAst&) = default;
};

}  // namespace scrivel::query_grammar
