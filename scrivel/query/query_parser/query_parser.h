// QueryParser: turns a query text into a logical tree for one index. The
// grammar gives the user-input tree; every leaf is then resolved against the
// schema (field names, JSON paths) and its value read in the syntax of its
// field's type, text through the field's analyzer.
//
// The core is lenient: a leaf that cannot be resolved yields no query and adds
// an error to a list, and the rest of the tree is still built. The strict
// entry fails with the first error in query order, AllButQueryForbidden last.
//
// A parser is immutable once configured and keeps no state between parses,
// so one parser may serve several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scrivel/index/index.h"
#include "scrivel/query/query_parser/logical_ast.h"
#include "scrivel/query/query_parser/query_parser_error.h"
#include "scrivel/query_grammar/user_input_ast.h"
#include "scrivel/schema/schema.h"
#include "scrivel/tokenizer/tokenizer_manager.h"

namespace scrivel::query {
class Query;
}

namespace scrivel::query::query_parser {

// Makes a field's term literals fuzzy term queries; only the conversion into
// queries reads it.
struct Fuzzy {
  bool prefix = false;
  std::uint8_t distance = 0;        // edit distance
  bool transpose_cost_one = false;  // a swap of two adjacent characters is one edit
};

class QueryParser {
 public:
  // Every default field must belong to `schema`. Conjunction off, no boosts,
  // no fuzzy fields, regexes refused.
  QueryParser(schema::Schema schema, std::vector<schema::Field> default_fields,
              tokenizer::TokenizerManager tokenizer_manager);
  // A parser over the index's schema and analyzers; it shares the index's
  // analyzer registry, so later registrations reach it.
  static QueryParser for_index(const index::Index& index, std::vector<schema::Field> default_fields) {
    return QueryParser(index.schema(), std::move(default_fields), index.tokenizers());
  }

  // Configuration, for callers that need other settings than the defaults;
  // call before the parser is shared.
  // Clause children without an occur become Must (true) or Should (false).
  void set_conjunction_by_default(bool conjunction) { conjunction_by_default_ = conjunction; }
  // Multiplies every literal leaf produced for the field.
  void set_field_boost(schema::Field field, float boost) { boost_[field.field_id()] = boost; }
  void set_field_fuzzy(schema::Field field, Fuzzy fuzzy) { fuzzy_[field.field_id()] = fuzzy; }
  void set_regexes_allowed(bool allowed) { regexes_allowed_ = allowed; }

  const schema::Schema& schema() const { return schema_; }
  // Per field id; read by the conversion into queries.
  const std::unordered_map<std::uint32_t, Fuzzy>& fuzzy() const { return fuzzy_; }

  // The strict entry up to the logical tree: grammar (a rejection throws
  // SyntaxError with the whole text), the lenient core (its first error is
  // thrown), then the simplification. Throws QueryParserError.
  LogicalAst parse_query_to_logical_ast(std::string_view query) const;

  // The whole parse: the logical tree of parse_query_to_logical_ast turned
  // into a query tree (an EmptyQuery when nothing is left of it). Throws
  // QueryParserError.
  std::unique_ptr<Query> parse_query(std::string_view query) const;

  // The lenient core: the logical tree and every error, in query order. An
  // all-negative tree gets a Should child matching all documents and the
  // error AllButQueryForbidden after the others.
  std::pair<LogicalAst, std::vector<QueryParserError>> compute_logical_ast_lenient(
      const query_grammar::UserInputAst& user_input_ast) const;

  // One literal value on one field (JSON path empty for the field as a
  // whole): zero or more literals. Throws QueryParserError.
  std::vector<LogicalLiteral> compute_logical_ast_for_leaf(schema::Field field, std::string_view json_path,
                                                           std::string_view phrase, std::uint32_t slop,
                                                           bool prefix) const;

  // One range bound or set element: one term. Throws QueryParserError.
  schema::Term compute_boundary_term(schema::Field field, std::string_view json_path, std::string_view phrase) const;

 private:
  struct PathTriplet {
    schema::Field field;
    std::string json_path;
    std::string phrase;
  };

  LogicalAst compute_logical_ast_with_occur_lenient(const query_grammar::UserInputAst& ast,
                                                    std::vector<QueryParserError>& errors) const;
  std::optional<LogicalAst> compute_logical_ast_from_leaf_lenient(const query_grammar::UserInputLeaf& leaf,
                                                                  std::vector<QueryParserError>& errors) const;
  std::optional<LogicalAst> literal_leaf(const query_grammar::UserInputLiteral& literal,
                                         std::vector<QueryParserError>& errors) const;
  std::optional<LogicalAst> range_leaf(const query_grammar::UserInputLeaf::Range& range,
                                       std::vector<QueryParserError>& errors) const;
  std::optional<LogicalAst> set_leaf(const query_grammar::UserInputLeaf::Set& set,
                                     std::vector<QueryParserError>& errors) const;
  LogicalAst regex_leaf(const query_grammar::UserInputLeaf::Regex& regex) const;

  std::vector<PathTriplet> compute_path_triplets_for_literal(const query_grammar::UserInputLiteral& literal) const;
  std::optional<std::pair<schema::Field, std::string>> split_full_path(std::string_view full_path) const;
  std::vector<schema::Field> default_indexed_json_fields() const;
  float field_boost(schema::Field field) const;
  Occur default_occur() const { return conjunction_by_default_ ? Occur::Must : Occur::Should; }
  TermBound resolve_bound(schema::Field field, std::string_view json_path,
                                            const query_grammar::UserInputBound& bound) const;

  std::optional<LogicalLiteral> generate_literals_for_str(const std::string& field_name, schema::Field field,
                                                          std::string_view phrase, std::uint32_t slop, bool prefix,
                                                          const schema::TextFieldIndexing& indexing) const;
  std::vector<LogicalLiteral> generate_literals_for_json_object(const std::string& field_name, schema::Field field,
                                                                std::string_view json_path, std::string_view phrase,
                                                                const schema::JsonObjectOptions& options) const;
  // The (position, term) pairs of the analyzer's tokens of `text`; the terms
  // are `make_term(token text)`.
  template <typename MakeTerm>
  std::vector<std::pair<std::size_t, schema::Term>> tokenize(const std::string& field_name,
                                                             const std::string& tokenizer_name,
                                                             std::string_view text, MakeTerm make_term) const;

  schema::Schema schema_;
  std::vector<schema::Field> default_fields_;  // searched, in order, by literals without a field
  bool conjunction_by_default_ = false;
  tokenizer::TokenizerManager tokenizer_manager_;       // shared registry; lookups copy the analyzer
  std::unordered_map<std::uint32_t, float> boost_;      // field id -> boost; absent fields 1.0
  std::unordered_map<std::uint32_t, Fuzzy> fuzzy_;      // field id -> fuzzy setting
  bool regexes_allowed_ = false;
};

}  // namespace scrivel::query::query_parser
