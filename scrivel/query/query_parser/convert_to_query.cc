/*
 * Turns query text into query objects: the text becomes a logical tree, the tree is trimmed, and
 * each remaining node is converted recursively. Trimming comes first because a clause may hold
 * only empty clauses, and such a tree must end as a single EmptyQuery rather than a boolean query
 * without children. Trees and literals are passed by value and moved from on the way down, so a
 * caller gives up what it passes in. The fuzzy settings travel unchanged through the recursion and
 * matter only for single-term literals.
 */
#include "scrivel/query/query_parser/convert_to_query.h"

#include <iterator>
#include <utility>
#include <variant>
#include <vector>

#include "scrivel/common/panic.h"
#include "scrivel/query/all_query.h"
#include "scrivel/query/boolean_query/boolean_query.h"
#include "scrivel/query/boost_query.h"
#include "scrivel/query/empty_query.h"
#include "scrivel/query/fuzzy_query/fuzzy_term_query.h"
#include "scrivel/query/phrase_prefix_query/phrase_prefix_query.h"
#include "scrivel/query/phrase_query/phrase_query.h"
#include "scrivel/query/range_query/range_query.h"
#include "scrivel/query/regex_query.h"
#include "scrivel/query/term_query/term_query.h"
#include "scrivel/query/term_set_query/term_set_query.h"

namespace scrivel::query::query_parser {

namespace {

// A missing term counts as unbounded whatever the kind says, so the dereference below never meets
// an empty optional.
common::Bound<schema::Term> to_bound(TermBound bound) {
  if (bound.is_unbounded() || !bound.term) return common::Bound<schema::Term>::unbounded();
  return common::Bound<schema::Term>{bound.kind, std::move(*bound.term)};
}

// A prefix phrase drops its slop.
QueryPtr convert_phrase(LogicalLiteral::Phrase phrase) {
  // The move iterators take the terms out of the literal instead of copying them. Offsets are
  // handed over in the order given. The phrase constructors can refuse the terms with a
  // ScrivelError, for instance a lone term without the prefix flag.
  PhraseTerms terms(std::make_move_iterator(phrase.terms.begin()), std::make_move_iterator(phrase.terms.end()));
  if (phrase.prefix) return std::make_unique<PhrasePrefixQuery>(PhrasePrefixQuery::new_with_offset(std::move(terms)));
  return std::make_unique<PhraseQuery>(PhraseQuery::new_with_offset_and_slop(std::move(terms), phrase.slop));
}

}  // namespace

std::optional<LogicalAst> trim_ast(LogicalAst tree) {
  auto* clause = std::get_if<LogicalAst::Clause>(&tree.node);
  // Boosts are returned here as well, so an empty clause below a boost survives this pass; it is
  // trimmed when convert_to_query recurses into the boost.
  if (clause == nullptr) return tree;
  std::vector<std::pair<Occur, LogicalAst>> kept;
  for (auto& [occur, child] : clause->children) {
    // The occur plays no part in the decision: a MustNot over nothing is dropped just like a Must
    // over nothing.
    if (std::optional<LogicalAst> trimmed = trim_ast(std::move(child))) kept.emplace_back(occur, std::move(*trimmed));
  }
  // Reporting nothing, rather than an empty clause, lets the parent drop this child in turn, so
  // emptiness climbs from any depth to the root.
  if (kept.empty()) return std::nullopt;
  return LogicalAst(LogicalAst::Clause{std::move(kept)});
}

QueryPtr convert_to_query(const FuzzySettings& fuzzy, LogicalAst tree) {
  std::optional<LogicalAst> trimmed = trim_ast(std::move(tree));
  if (!trimmed) return std::make_unique<EmptyQuery>();
  return std::visit(
      [&](auto& node) -> QueryPtr {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, LogicalAst::Clause>) {
          // trim_ast returns nothing for a clause without children, so reaching this panic means
          // that the trimming rule was broken.
          if (node.children.empty()) common::panic("Should not be empty after trimming");
          std::vector<BooleanQuery::Clause> clauses;
          clauses.reserve(node.children.size());
          // Children keep their order and occur.
          for (auto& [occur, child] : node.children) clauses.emplace_back(occur, convert_to_query(fuzzy, std::move(child)));
          return std::make_unique<BooleanQuery>(BooleanQuery::create(std::move(clauses)));
        } else if constexpr (std::is_same_v<Node, LogicalAst::Boost>) {
          return std::make_unique<BoostQuery>(convert_to_query(fuzzy, std::move(*node.inner)), node.factor);
        } else {
          return convert_literal_to_query(fuzzy, std::move(*node.literal));
        }
      },
      trimmed->node);
}

QueryPtr convert_literal_to_query(const FuzzySettings& fuzzy, LogicalLiteral literal) {
  return std::visit(
      [&](auto& value) -> QueryPtr {
        using Value = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Value, schema::Term>) {
          // Fuzziness is looked up by field id, and only for single terms: a phrase, range or set
          // on the same field ignores the setting.
          if (const auto it = fuzzy.find(value.field().field_id()); it != fuzzy.end()) {
            return std::make_unique<fuzzy_query::FuzzyTermQuery>(std::move(value), it->second.distance,
                                                    it->second.transpose_cost_one, it->second.prefix);
          }
          return std::make_unique<TermQuery>(std::move(value), schema::IndexRecordOption::WithFreqs);
        } else if constexpr (std::is_same_v<Value, LogicalLiteral::Phrase>) {
          return convert_phrase(std::move(value));
        } else if constexpr (std::is_same_v<Value, LogicalLiteral::Range>) {
          return std::make_unique<range_query::RangeQuery>(
              common::BoundsRange<schema::Term>{to_bound(std::move(value.lower)), to_bound(std::move(value.upper))});
        } else if constexpr (std::is_same_v<Value, LogicalLiteral::Set>) {
          return std::make_unique<TermSetQuery>(value.elements);
        } else if constexpr (std::is_same_v<Value, LogicalLiteral::All>) {
          return std::make_unique<AllQuery>();
        } else {
          // The pattern was compiled before it entered the tree, so no regex is parsed here.
          return std::make_unique<RegexQuery>(std::move(value.pattern), value.field);
        }
      },
      literal.value);
}

}  // namespace scrivel::query::query_parser

namespace scrivel::query::query_parser {

// The fuzzy settings are supplied to the second step because a logical literal has no place to
// record fuzziness.
QueryPtr QueryParser::parse_query(std::string_view query) const {
  return convert_to_query(fuzzy_, parse_query_to_logical_ast(query));
}

}  // namespace scrivel::query::query_parser
