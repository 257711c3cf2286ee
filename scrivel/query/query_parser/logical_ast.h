// LogicalAst: the query parser's tree between the user-input tree and the
// query tree. Field names and values have been resolved into terms of the
// schema; clause occurs are all present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "scrivel/common/bounds.h"
#include "scrivel/fst/regex/regex.h"
#include "scrivel/query_grammar/occur.h"
#include "scrivel/schema/field.h"
#include "scrivel/schema/term.h"

namespace scrivel::schema {
class Schema;
}

namespace scrivel::query::query_parser {

using query_grammar::Occur;

// A range bound over a term: included, excluded or unbounded.
struct TermBound {
  static TermBound included(schema::Term term) { return {common::BoundKind::Included, std::move(term)}; }
  static TermBound excluded(schema::Term term) { return {common::BoundKind::Excluded, std::move(term)}; }
  static TermBound unbounded() { return {common::BoundKind::Unbounded, std::nullopt}; }
  bool is_unbounded() const { return kind == common::BoundKind::Unbounded; }

  common::BoundKind kind = common::BoundKind::Unbounded;
  std::optional<schema::Term> term;  // present unless unbounded
};

struct LogicalLiteral {
  struct Phrase {
    std::vector<std::pair<std::size_t, schema::Term>> terms;  // (token position, term) in stream order
    std::uint32_t slop = 0;                                   // word distance allowed
    bool prefix = false;                                      // the last term is a prefix
  };
  struct Range {
    TermBound lower;
    TermBound upper;
  };
  struct Set {
    std::vector<schema::Term> elements;
  };
  struct All {};
  struct Regex {
    std::shared_ptr<const fst::regex::Regex> pattern;  // compiled, never null
    schema::Field field;
  };
  // Alternatives in the order of their variant index.
  using Value = std::variant<schema::Term, Phrase, Range, Set, All, Regex>;

  Value value;
};

class LogicalAst {
 public:
  struct Clause {
    std::vector<std::pair<Occur, LogicalAst>> children;  // in query order; empty for no query
  };
  struct Leaf {
    std::unique_ptr<LogicalLiteral> literal;  // never null
  };
  struct Boost {
    std::unique_ptr<LogicalAst> inner;  // never null
    float factor;
  };
  using Node = std::variant<Clause, Leaf, Boost>;

  LogicalAst(Clause clause) : node(std::move(clause)) {}
  LogicalAst(Boost boost) : node(std::move(boost)) {}
  LogicalAst(LogicalLiteral literal) : node(Leaf{std::make_unique<LogicalLiteral>(std::move(literal))}) {}

  // The empty clause: no query.
  static LogicalAst empty() { return Clause{}; }
  bool is_empty_clause() const;

  // The tree itself when |factor - 1| is below the 32-bit float epsilon,
  // else a Boost node around it (a NaN factor included).
  static LogicalAst boost(LogicalAst tree, float factor);

  // Flattens nested clauses: in a clause, each child is simplified first, and
  // a child clause reached with Should or Must whose own children all carry
  // that same occur is replaced by those children in order (an empty one
  // disappears). Leaves and boosts come out unchanged.
  LogicalAst simplify() &&;

  // A rendering for diagnostics and tests, e.g.
  //   Clause[(Should, Leaf(Term body(type=Str, "hello"))), (MustNot, Leaf(All))]
  //   Boost(Leaf(Phrase [(0, body(type=Str, "a")), (1, body(type=Str, "b"))], slop 0, prefix off), 2)
  //   Leaf(Range{included n(type=U64, 5), unbounded})  Leaf(Set [n(type=U64, 1)])
  //   Leaf(Regex body "a.*")
  // A term shows its field's name and, in parentheses, its value's debug text.
  std::string debug(const schema::Schema& schema) const;

  Node node;
};

// One term as LogicalAst::debug shows it.
std::string debug_term(const schema::Term& term, const schema::Schema& schema);

}  // namespace scrivel::query::query_parser
