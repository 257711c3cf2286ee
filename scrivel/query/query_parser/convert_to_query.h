// The back half of the query parser: a logical tree becomes a tree of query
// objects. Clauses that hold nothing are pruned at every level first; what
// remains converts node by node (clauses to boolean queries, boosts to boost
// queries, literals to their leaf queries). The conversion never fails and
// never looks at an index: errors that depend on one arise when the query's
// weight is built.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "scrivel/query/query.h"
#include "scrivel/query/query_parser/logical_ast.h"
#include "scrivel/query/query_parser/query_parser.h"

namespace scrivel::query::query_parser {

// Per field id, the fuzzy setting that makes a field's term literals fuzzy.
using FuzzySettings = std::unordered_map<std::uint32_t, Fuzzy>;

// Drops every clause child that trims to nothing; a clause left without
// children is nothing. Leaves and boosts come out unchanged.
std::optional<LogicalAst> trim_ast(LogicalAst tree);

// An EmptyQuery for a tree that trims to nothing; a boost over nothing
// becomes a BoostQuery over an EmptyQuery.
QueryPtr convert_to_query(const FuzzySettings& fuzzy, LogicalAst tree);

// One leaf: terms become TermQuery (WithFreqs) or, on a fuzzy field,
// FuzzyTermQuery; phrases, ranges, sets, match-all and regexes their own
// queries.
QueryPtr convert_literal_to_query(const FuzzySettings& fuzzy, LogicalLiteral literal);

}  // namespace scrivel::query::query_parser
