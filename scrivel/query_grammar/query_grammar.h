// The query language: a strict parse of a query text into a UserInputAst.
// The grammar knows no schema; field names, terms, bounds, set elements and
// patterns stay text for the query parser to resolve.
//
// Summary of the language (the tests hold the worked examples):
//   query    := blanks? expr? blanks?        (empty -> the empty clause)
//   expr     := clause (blanks+ [AND |OR ]? clause)*
//   clause   := [+|-]? leaf (^ digits[.digits])?
//   leaf     := ( expr ) | * | NOT blanks+ leaf | field: value | field:( expr )
//   value    := range | IN [terms] | * | /regex/ | term or "phrase" or 'phrase'
//               with ~slop or * after a quoted text
// AND binds tighter than OR. Only blanks (space, tab, CR, LF) separate
// clauses; any other Unicode whitespace ends a word but makes the query fail.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrivel/query_grammar/occur.h"
#include "scrivel/query_grammar/user_input_ast.h"

namespace scrivel::query_grammar {

// The rejection of a query: it carries neither a position nor a message.
class Error : public std::exception {
 public:
  const char* what() const noexcept override { return "query syntax error"; }
};

// Groups nested deeper than this (parentheses, field groups, NOT) make the
// query a syntax error, which bounds the parser's stack and the depth of
// every tree it returns.
inline constexpr int MAX_NESTING = 100;

// Parses the whole text (UTF-8) or throws Error. Text that is empty or blanks
// only gives the empty clause. The tree has passed through rewrite_ast.
UserInputAst parse_query(std::string_view query);

// The boolean operator written before a clause.
enum class BinaryOperand : std::uint8_t { Or = 0, And = 1 };

// One clause of a boolean expression as written.
struct BooleanItem {
  std::optional<BinaryOperand> op;
  std::optional<Occur> occur;
  std::optional<UserInputAst> tree;
};

// An error reported by the aggregation of boolean items.
struct LenientErrorInternal {
  std::uint64_t pos = 0;
  std::string message;
  friend bool operator==(const LenientErrorInternal&, const LenientErrorInternal&) = default;
};

// Turns the clauses of a boolean expression into one tree: AND binds tighter
// than OR, an operator gives Must or Should to a clause without a sign, and a
// negated clause next to OR becomes a Should child holding a one-child MustNot
// clause. Items without a tree are dropped; an operator on the first item is
// reported as an error ("Found unexpected boolean operator before term").
std::pair<UserInputAst, std::vector<LenientErrorInternal>> aggregate_infallible_expressions(
    std::vector<BooleanItem> items);

// The same over a first clause and the clauses after it; the first error
// when there is one.
struct AggregateResult {
  std::optional<UserInputAst> tree;
  std::optional<LenientErrorInternal> error;
};
AggregateResult aggregate_binary_expressions(std::pair<std::optional<Occur>, UserInputAst> first,
                                             std::vector<BooleanItem> rest);

// Removes the backslashes of a word that the word did not need: before
// Unicode whitespace, "-" and the characters that end a word the backslash
// goes; before anything else it stays.
std::string interpret_escape(std::string_view raw);

// Normalises a tree from its leaves up: inside each clause, duplicate
// (occur, subtree) pairs after the first go, and a child without an occur
// that is a one-child clause is replaced by that child. Boosts are not
// entered, and the root is never replaced by its child.
UserInputAst rewrite_ast(UserInputAst tree);

}  // namespace scrivel::query_grammar
