/*
 * Maps the grammar's tree to a logical tree in two layers: a recursive walk copies clauses and
 * boosts, and a step per leaf resolves the field and turns text into typed terms. Leaf code
 * reports trouble either by throwing, which gives up the whole leaf, or by appending to the
 * `errors` vector passed down the walk when several errors or a partial result are possible; one
 * catch around the leaf dispatch turns the first way into the second. Literals may give several
 * results per field, while range bounds and set elements give exactly one term each. The
 * all-negative check runs last because it needs the finished tree.
 */
#include "scrivel/query/query_parser/query_parser.h"

#include <variant>

#include "scrivel/common/debug_text.h"
#include "scrivel/query/query_parser/json_term.h"
#include "scrivel/query/query_parser/value_syntax.h"
#include "scrivel/query_grammar/query_grammar.h"
#include "scrivel/schema/facet.h"

namespace scrivel::query::query_parser {

using query_grammar::UserInputAst;
using query_grammar::UserInputBound;
using query_grammar::UserInputLeaf;
using query_grammar::UserInputLiteral;
using schema::Field;
using schema::FieldType;
using schema::Term;

namespace {

// A typed JSON term ends its path with a 0x00 byte, so a path that holds one
// cannot carry a typed value; the indexer skips such keys, and only the text
// terms of such a path are built (they match nothing).
bool path_holds_no_end_byte(std::string_view json_path) { return json_path.find('\0') == std::string_view::npos; }

// A clause is all-negative when every child is excluded or all-negative
// itself; so is the empty clause, and a boost of an all-negative tree.
bool all_negative(const LogicalAst& ast) {
  if (const auto* clause = std::get_if<LogicalAst::Clause>(&ast.node)) {
    for (const auto& [occur, child] : clause->children) {
      // One child that is neither excluded nor all-negative settles it: `-a -b` gives true, `-a
      // +b` gives false. An excluded child is not looked into, whatever it holds.
      if (occur != Occur::MustNot && !all_negative(child)) return false;
    }
    return true;
  }
  if (const auto* boost = std::get_if<LogicalAst::Boost>(&ast.node)) return all_negative(*boost->inner);
  // What is left is a literal, which selects documents by itself.
  return false;
}

// Gives the first clause below the boosts a Should child matching all
// documents.
void make_non_negative(LogicalAst& ast) {
  // Walks by pointer so that the clause is changed in place and the boosts around it stay.
  LogicalAst* node = &ast;
  while (auto* boost = std::get_if<LogicalAst::Boost>(&node->node)) node = boost->inner.get();
  // The caller has found the tree all-negative, so a clause does stand below the boosts. `-a`
  // becomes {MustNot a, Should all}, which matches every document except those with a.
  if (auto* clause = std::get_if<LogicalAst::Clause>(&node->node)) {
    clause->children.emplace_back(Occur::Should, LogicalAst(LogicalLiteral{LogicalLiteral::All{}}));
  }
}

// A list of terms as the range-bound error shows it.
std::string debug_terms(const std::vector<std::pair<std::size_t, Term>>& terms) {
  std::string out = "[";
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += ", ";
    out += terms[i].second.debug();
  }
  return out + "]";
}

// Values of the fixed-size types, the same for literals and bounds except
// for dates, which literals truncate to whole seconds as the index holds
// them.
std::optional<Term> fixed_value_term(const FieldType& type, Field field, std::string_view text, bool for_literal) {
  // Returns nullopt just for text and JSON, which need an analyzer or a path. Both callers branch
  // on those two kinds first and then dereference the result unchecked, so a new kind that falls
  // through to nullopt would break them.
  switch (type.kind()) {
    case FieldType::Kind::U64: {
      const auto v = parse_u64(text);
      // The parsers return either a value or an error kind; the kind travels into the message, so
      // the user learns why the number was refused.
      if (const auto* e = std::get_if<IntErrorKind>(&v)) throw QueryParserError::expected_int(*e);
      return Term::from_field_u64(field, std::get<std::uint64_t>(v));
    }
    case FieldType::Kind::I64: {
      const auto v = parse_i64(text);
      if (const auto* e = std::get_if<IntErrorKind>(&v)) throw QueryParserError::expected_int(*e);
      return Term::from_field_i64(field, std::get<std::int64_t>(v));
    }
    case FieldType::Kind::F64: {
      const auto v = parse_f64(text);
      if (const auto* e = std::get_if<FloatErrorKind>(&v)) throw QueryParserError::expected_float(*e);
      return Term::from_field_f64(field, std::get<double>(v));
    }
    case FieldType::Kind::Bool: {
      const std::optional<bool> v = parse_bool(text);
      if (!v) throw QueryParserError::expected_bool();
      return Term::from_field_bool(field, *v);
    }
    case FieldType::Kind::Date: {
      const std::optional<common::DateTime> v = common::parse_rfc3339(text);
      if (!v) throw QueryParserError::date_format_error();
      // With a fraction such as 12:00:00.5, a literal looks for 12:00:00, while a range bound
      // keeps the half second and so can cut between two instants of that second.
      return for_literal ? Term::from_field_date_for_search(field, *v) : Term::from_field_date(field, *v);
    }
    case FieldType::Kind::Facet:
      // Facet parsing reports by its own exception type. It is translated here because the leaf
      // dispatch catches QueryParserError alone, and another type would abort the lenient parse.
      try {
        return Term::from_facet(field, schema::Facet::from_text(text));
      } catch (const schema::FacetParseError& e) {
        throw QueryParserError::facet_format_error(e.what());
      }
    case FieldType::Kind::Bytes: {
      // The decoded bytes are held in a std::string, which may contain zero bytes.
      const auto v = decode_base64(text);
      if (const auto* e = std::get_if<Base64Error>(&v)) throw QueryParserError::expected_base64(*e);
      return Term::from_field_bytes(field, std::get<std::string>(v));
    }
    case FieldType::Kind::IpAddr: {
      const std::optional<schema::Ipv6Addr> v = parse_ip_addr(text);
      if (!v) throw QueryParserError::ip_format_error();
      return Term::from_field_ip_addr(field, *v);
    }
    case FieldType::Kind::Str:
    case FieldType::Kind::JsonObject:
      break;
  }
  return std::nullopt;
}

}  // namespace

QueryParser::QueryParser(schema::Schema schema, std::vector<Field> default_fields,
                         tokenizer::TokenizerManager tokenizer_manager)
    : schema_(std::move(schema)),
      default_fields_(std::move(default_fields)),
      tokenizer_manager_(std::move(tokenizer_manager)) {}

LogicalAst QueryParser::parse_query_to_logical_ast(std::string_view query) const {
  // Optional so that the tree can be assigned inside the try block and used after it, which keeps
  // the try around the grammar call alone.
  std::optional<UserInputAst> user_input;
  try {
    user_input = query_grammar::parse_query(query);
  } catch (const query_grammar::Error&) {
    throw QueryParserError::syntax_error(query);
  }
  auto [ast, errors] = compute_logical_ast_lenient(*user_input);
  // The tree is dropped as soon as there is one error, so partial results and the added match-all
  // child are seen only by callers of the lenient core.
  if (!errors.empty()) throw std::move(errors.front());
  // Simplification belongs to the strict path; the lenient core hands out the tree unsimplified.
  return std::move(ast).simplify();
}

std::pair<LogicalAst, std::vector<QueryParserError>> QueryParser::compute_logical_ast_lenient(
    const UserInputAst& user_input_ast) const {
  std::vector<QueryParserError> errors;
  LogicalAst ast = compute_logical_ast_with_occur_lenient(user_input_ast, errors);
  // A tree that is just an empty clause is exempt, although all_negative would accept it: with
  // nothing excluded there is no negative query to report.
  if (!ast.is_empty_clause() && all_negative(ast)) {
    errors.push_back(QueryParserError::all_but_query_forbidden());
    make_non_negative(ast);
  }
  return {std::move(ast), std::move(errors)};
}

// Depth-first and left to right, with the same `errors` vector at each level, which is what puts
// the errors in query order.
LogicalAst QueryParser::compute_logical_ast_with_occur_lenient(const UserInputAst& ast,
                                                               std::vector<QueryParserError>& errors) const {
  if (const auto* clause = std::get_if<UserInputAst::Clause>(&ast.node)) {
    LogicalAst::Clause mapped;
    mapped.children.reserve(clause->children.size());
    for (const auto& [occur, child] : clause->children) {
      // An occur written by the user wins; the default fills in only where none was given. `a +b`
      // with conjunction off gives {Should a, Must b}.
      mapped.children.emplace_back(occur.value_or(default_occur()),
                                   compute_logical_ast_with_occur_lenient(child, errors));
    }
    return mapped;
  }
  if (const auto* boost = std::get_if<UserInputAst::Boost>(&ast.node)) {
    // The grammar's factor is narrowed to float here, so digits beyond float precision are lost.
    return LogicalAst::boost(compute_logical_ast_with_occur_lenient(*boost->inner, errors),
                             static_cast<float>(boost->factor));
  }
  std::optional<LogicalAst> leaf =
      compute_logical_ast_from_leaf_lenient(std::get<UserInputAst::Leaf>(ast.node).leaf, errors);
  // A leaf without a result still takes its place as an empty node, so its siblings and its own
  // occur are kept.
  return leaf ? std::move(*leaf) : LogicalAst::empty();
}

std::optional<LogicalAst> QueryParser::compute_logical_ast_from_leaf_lenient(
    const UserInputLeaf& leaf, std::vector<QueryParserError>& errors) const {
  try {
    // The explicit return type is needed because the branches return different types, a plain tree
    // for regexes and an optional for the others.
    return std::visit(
        [&](const auto& v) -> std::optional<LogicalAst> {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, UserInputLiteral>) {
            return literal_leaf(v, errors);
          } else if constexpr (std::is_same_v<T, UserInputLeaf::All>) {
            return std::make_optional<LogicalAst>(LogicalLiteral{LogicalLiteral::All{}});
          } else if constexpr (std::is_same_v<T, UserInputLeaf::Range>) {
            return range_leaf(v, errors);
          } else if constexpr (std::is_same_v<T, UserInputLeaf::Set>) {
            return set_leaf(v, errors);
          } else if constexpr (std::is_same_v<T, UserInputLeaf::Exists>) {
            throw QueryParserError::unsupported_query("Exists queries are not supported.");
          } else {
            // Takes whichever alternative is left. The call accepts a Regex, so adding another
            // leaf type to the variant should come with its own branch above.
            return regex_leaf(v);
          }
        },
        leaf.value);
  } catch (QueryParserError& e) {
    // An error that reaches this point voids one leaf only. Helpers that took `errors` may have
    // appended to it already, and those entries stay in front.
    errors.push_back(std::move(e));
    return std::nullopt;
  }
}

// Tries the value on each candidate field and joins what works. With default fields title (text)
// and year (u64), `hello` fails on year, yet the result is the title term alone and no error is
// reported.
std::optional<LogicalAst> QueryParser::literal_leaf(const UserInputLiteral& literal,
                                                    std::vector<QueryParserError>& errors) const {
  // Outside the loop's try on purpose: without a candidate field there is nothing to try, and the
  // error goes straight to the leaf dispatch.
  const std::vector<PathTriplet> triplets = compute_path_triplets_for_literal(literal);
  std::vector<LogicalAst> asts;
  std::vector<QueryParserError> leaf_errors;
  for (const PathTriplet& triplet : triplets) {
    try {
      // The call finishes its whole vector before the first push, so a field that throws leaves
      // nothing half-added. The vector lives until the loop ends, which makes moving out of it
      // valid.
      for (LogicalLiteral& produced :
           compute_logical_ast_for_leaf(triplet.field, triplet.json_path, triplet.phrase, literal.slop, literal.prefix)) {
        asts.push_back(LogicalAst::boost(LogicalAst(std::move(produced)), field_boost(triplet.field)));
      }
    } catch (QueryParserError& e) {
      leaf_errors.push_back(std::move(e));
    }
  }
  // One field that produced a literal is enough: the others' errors go.
  if (asts.empty()) {
    for (QueryParserError& e : leaf_errors) errors.push_back(std::move(e));
  }
  // A single result is returned bare, without a clause around it.
  if (asts.size() == 1) return std::move(asts.front());
  LogicalAst::Clause clause;
  // Should regardless of the conjunction setting: the alternatives are one value in several
  // fields, or in several typings of a JSON field, and one match is enough.
  for (LogicalAst& ast : asts) clause.children.emplace_back(Occur::Should, std::move(ast));
  // Also reached with no results. If text was analyzed to zero tokens and no field failed, this is
  // an empty clause with no error.
  return LogicalAst(std::move(clause));
}

std::optional<LogicalAst> QueryParser::range_leaf(const UserInputLeaf::Range& range,
                                                  std::vector<QueryParserError>& errors) const {
  // Default fields are not consulted for ranges; the field has to be named.
  if (!range.field) throw QueryParserError::unsupported_query("Range query need to target a specific field.");
  const auto resolved = split_full_path(*range.field);
  if (!resolved) throw QueryParserError::field_does_not_exist(*range.field);
  // Each bound catches its own error, so both can be reported. A failed bound becomes open:
  // `year:[abc TO 2020]` gives one error and a range up to 2020, which only lenient callers get to
  // see.
  const auto bound = [&](const UserInputBound& user_bound) {
    try {
      return resolve_bound(resolved->first, resolved->second, user_bound);
    } catch (QueryParserError& e) {
      errors.push_back(std::move(e));
      return TermBound::unbounded();
    }
  };
  // Two separate statements fix the order, so the lower bound's error comes before the upper
  // bound's.
  TermBound lower = bound(range.lower);
  TermBound upper = bound(range.upper);
  // Reached by `[* TO *]` without an error, and by two failed bounds with two. Either way the leaf
  // yields no query.
  if (lower.is_unbounded() && upper.is_unbounded()) return std::nullopt;
  return std::make_optional<LogicalAst>(LogicalLiteral{LogicalLiteral::Range{std::move(lower), std::move(upper)}});
}

std::optional<LogicalAst> QueryParser::set_leaf(const UserInputLeaf::Set& set,
                                                std::vector<QueryParserError>& errors) const {
  if (!set.field) throw QueryParserError::unsupported_query("Set query need to target a specific field.");
  const auto resolved = split_full_path(*set.field);
  if (!resolved) throw QueryParserError::field_does_not_exist(*set.field);
  LogicalLiteral::Set terms;
  // Elements fail one by one: for a u64 field, the elements 1, x and 3 give the terms 1 and 3 and
  // one error. Order and duplicates are kept as written.
  for (const std::string& element : set.elements) {
    try {
      terms.elements.push_back(compute_boundary_term(resolved->first, resolved->second, element));
    } catch (QueryParserError& e) {
      errors.push_back(std::move(e));
    }
  }
  // Returned even when no element survived, unlike a range with both ends open, which is dropped.
  return std::make_optional<LogicalAst>(LogicalLiteral{std::move(terms)});
}

// Has one error at most, so it throws and takes no error list. The permission check comes first,
// so a parser with regexes off refuses before looking at the field or the pattern.
LogicalAst QueryParser::regex_leaf(const UserInputLeaf::Regex& regex) const {
  if (!regexes_allowed_) throw QueryParserError::unsupported_query("Regex queries are not allowed.");
  if (!regex.field) throw QueryParserError::unsupported_query("Regex query need to target a specific field.");
  const auto resolved = split_full_path(*regex.field);
  if (!resolved) throw QueryParserError::field_does_not_exist(*regex.field);
  if (!resolved->second.empty()) throw QueryParserError::unsupported_query("Regex query does not support json paths.");
  if (schema_.get_field_entry(resolved->first).field_type().kind() != FieldType::Kind::Str) {
    throw QueryParserError::unsupported_query("Regex query only supported on text fields");
  }
  std::shared_ptr<const fst::regex::Regex> compiled;
  try {
    // Compiled during parsing so that a bad pattern becomes a parse error of this leaf. The
    // compiled form is held by shared pointer, so copies of the literal can share it.
    compiled = std::make_shared<const fst::regex::Regex>(regex.pattern);
  } catch (const fst::regex::Error& e) {
    throw QueryParserError::unsupported_query(e.what());
  }
  return LogicalAst(LogicalLiteral{LogicalLiteral::Regex{std::move(compiled), resolved->first}});
}

std::vector<QueryParser::PathTriplet> QueryParser::compute_path_triplets_for_literal(
    const UserInputLiteral& literal) const {
  std::vector<PathTriplet> triplets;
  // No field given: one candidate per default field, in their configured order, each with an empty
  // JSON path.
  if (!literal.field_name) {
    if (default_fields_.empty()) throw QueryParserError::no_default_field_declared();
    for (Field field : default_fields_) triplets.push_back({field, std::string(), literal.phrase});
    return triplets;
  }
  // A name the schema resolves is final. If the value then does not suit that field, the default
  // JSON fields are not tried instead.
  if (auto resolved = split_full_path(*literal.field_name)) {
    triplets.push_back({resolved->first, std::move(resolved->second), literal.phrase});
    return triplets;
  }
  // Not a field of the schema: a path inside each default JSON field.
  for (Field field : default_indexed_json_fields()) triplets.push_back({field, *literal.field_name, literal.phrase});
  // With a default JSON field attrs, the unknown name `color` was taken as the path `color` in
  // attrs. Without such a field the error shows the name as the user wrote it.
  if (triplets.empty()) throw QueryParserError::field_does_not_exist(*literal.field_name);
  return triplets;
}

std::optional<std::pair<Field, std::string>> QueryParser::split_full_path(std::string_view full_path) const {
  const auto found = schema_.find_field(full_path);
  if (!found) return std::nullopt;
  // The path is copied into its own string, so the result does not depend on the lifetime of
  // `full_path`.
  return std::pair(found->first, std::string(found->second));
}

std::vector<Field> QueryParser::default_indexed_json_fields() const {
  std::vector<Field> fields;
  for (Field field : default_fields_) {
    const schema::JsonObjectOptions* options = schema_.get_field_entry(field).field_type().json_object_options();
    // The options pointer is null for fields that are not JSON. JSON fields without text indexing
    // are left out too, as generate_literals_for_json_object would refuse them.
    if (options != nullptr && options->get_text_indexing_options()) fields.push_back(field);
  }
  return fields;
}

float QueryParser::field_boost(Field field) const {
  const auto it = boost_.find(field.field_id());
  return it == boost_.end() ? 1.0F : it->second;
}

TermBound QueryParser::resolve_bound(Field field, std::string_view json_path,
                                               const UserInputBound& bound) const {
  const std::string text = bound.term_str();
  // Tested before the field is examined, so `*` is never read as a value and an open end passes on
  // a field of whatever type or indexing.
  if (text == "*") return TermBound::unbounded();
  Term term = compute_boundary_term(field, json_path, text);
  return bound.kind == UserInputBound::Kind::Inclusive ? TermBound::included(std::move(term))
                                                      : TermBound::excluded(std::move(term));
}

std::vector<LogicalLiteral> QueryParser::compute_logical_ast_for_leaf(Field field, std::string_view json_path,
                                                                      std::string_view phrase, std::uint32_t slop,
                                                                      bool prefix) const {
  const schema::FieldEntry& entry = schema_.get_field_entry(field);
  const FieldType& type = entry.field_type();
  // Literals need an indexed field; a fast field alone will do for bounds and set elements, but
  // not here.
  if (!type.is_indexed()) throw QueryParserError::field_not_indexed(entry.name());
  if (!json_path.empty() && !type.is_json()) {
    throw QueryParserError::field_does_not_exist(entry.name() + "." + std::string(json_path));
  }
  std::vector<LogicalLiteral> literals;
  if (type.kind() == FieldType::Kind::Str) {
    const auto& indexing = type.text_options()->get_indexing_options();
    if (!indexing) throw QueryParserError::field_not_indexed(entry.name());
    // No literal means the analyzer left no token. That is not an error, and the returned vector
    // is simply empty.
    if (auto literal = generate_literals_for_str(entry.name(), field, phrase, slop, prefix, *indexing)) {
      literals.push_back(std::move(*literal));
    }
  } else if (type.kind() == FieldType::Kind::JsonObject) {
    // `slop` and `prefix` are not passed on, so they have no effect on JSON fields.
    literals = generate_literals_for_json_object(entry.name(), field, json_path, phrase, *type.json_object_options());
  } else {
    // The dereference holds because text and JSON were handled above and the remaining kinds
    // either return a term or throw.
    literals.push_back(LogicalLiteral{*fixed_value_term(type, field, phrase, true)});
  }
  return literals;
}

Term QueryParser::compute_boundary_term(Field field, std::string_view json_path, std::string_view phrase) const {
  const schema::FieldEntry& entry = schema_.get_field_entry(field);
  const FieldType& type = entry.field_type();
  if (!type.is_indexed() && !type.is_fast()) throw QueryParserError::field_not_indexed(entry.name());
  if (!json_path.empty() && !type.is_json()) {
    throw QueryParserError::unsupported_query("Json path is not supported for field " +
                                              common::debug_quoted(entry.name()));
  }
  if (type.kind() == FieldType::Kind::Str) {
    const auto& indexing = type.text_options()->get_indexing_options();
    if (!indexing) throw QueryParserError::field_not_indexed(entry.name());
    // Text bounds go through the field's analyzer like indexed text, so a lowercasing analyzer
    // turns the bound `Abc` into `abc` before it is compared with the terms.
    auto terms = tokenize(entry.name(), indexing->tokenizer(), phrase,
                          [&](std::string_view token) { return Term::from_field_text(field, token); });
    // A bound is one point in the term order, so exactly one token is required. Zero tokens are
    // refused here as well, with an empty list in the message.
    if (terms.size() != 1) {
      throw QueryParserError::unsupported_query("Range query boundary cannot have multiple tokens: " +
                                                common::debug_quoted(phrase) + " [" + debug_terms(terms) + "].");
    }
    return std::move(terms.front().second);
  }
  if (type.kind() == FieldType::Kind::JsonObject) {
    const schema::JsonObjectOptions& options = *type.json_object_options();
    const Term path_term = Term::from_field_json_path(field, json_path, options.is_expand_dots_enabled());
    if (path_holds_no_end_byte(json_path)) {
      // A typed reading wins and the text reading is then not built, since just one term can be
      // returned. A literal on the same path keeps both.
      if (auto typed = convert_to_fast_value_and_append_to_json_term(path_term, phrase, false)) return std::move(*typed);
    }
    Term text_term = path_term;
    // The raw phrase is appended without analysis, so case and spaces count, in contrast to bounds
    // on text fields.
    text_term.append_type_and_str(phrase);
    return text_term;
  }
  return *fixed_value_term(type, field, phrase, false);
}

// The template is defined in this source file, so it can be used only from here, which is enough
// for a private method.
template <typename MakeTerm>
std::vector<std::pair<std::size_t, Term>> QueryParser::tokenize(const std::string& field_name,
                                                                const std::string& tokenizer_name,
                                                                std::string_view text, MakeTerm make_term) const {
  std::optional<tokenizer::TextAnalyzer> analyzer = tokenizer_manager_.get(tokenizer_name);
  if (!analyzer) throw QueryParserError::unknown_tokenizer(tokenizer_name, field_name);
  std::vector<std::pair<std::size_t, Term>> terms;
  // Declared after the analyzer it was made from, so it is destroyed first.
  tokenizer_api::BoxTokenStream stream = analyzer->token_stream(text);
  stream.process([&](const tokenizer_api::Token& token) {
    // Stores the token's own position, not its index in the vector. If a filter removes the middle
    // word of three and leaves a gap, the terms carry 0 and 2, and a phrase keeps that distance.
    terms.emplace_back(static_cast<std::size_t>(token.position), make_term(token.text));
  });
  return terms;
}

std::optional<LogicalLiteral> QueryParser::generate_literals_for_str(const std::string& field_name, Field field,
                                                                     std::string_view phrase, std::uint32_t slop,
                                                                     bool prefix,
                                                                     const schema::TextFieldIndexing& indexing) const {
  auto terms = tokenize(field_name, indexing.tokenizer(), phrase,
                        [&](std::string_view token) { return Term::from_field_text(field, token); });
  // Must precede the returns for zero and one term, which would otherwise drop the prefix request
  // silently.
  if (terms.size() <= 1 && prefix) {
    throw QueryParserError::phrase_prefix_requires_at_least_two_terms(phrase, indexing.tokenizer());
  }
  if (terms.empty()) return std::nullopt;
  if (terms.size() == 1) return LogicalLiteral{std::move(terms.front().second)};
  // A phrase is matched by comparing token positions, so several terms are refused on a field
  // indexed without them. A single term, returned above, has no such need.
  if (!indexing.index_option().has_positions()) {
    throw QueryParserError::field_does_not_have_positions_indexed(field_name);
  }
  return LogicalLiteral{LogicalLiteral::Phrase{std::move(terms), slop, prefix}};
}

// Gives both readings of a value, as a JSON field may hold either: `42` can yield a number term
// and the text term `42`, which literal_leaf joins with Should.
std::vector<LogicalLiteral> QueryParser::generate_literals_for_json_object(
    const std::string& field_name, Field field, std::string_view json_path, std::string_view phrase,
    const schema::JsonObjectOptions& options) const {
  const auto& indexing = options.get_text_indexing_options();
  if (!indexing) throw QueryParserError::field_not_indexed(field_name);
  const Term path_term = Term::from_field_json_path(field, json_path, options.is_expand_dots_enabled());
  std::vector<LogicalLiteral> literals;
  if (path_holds_no_end_byte(json_path)) {
    if (auto typed = convert_to_fast_value_and_append_to_json_term(path_term, phrase, true)) {
      literals.push_back(LogicalLiteral{std::move(*typed)});
    }
  }
  auto terms = tokenize(field_name, indexing->tokenizer(), phrase, [&](std::string_view token) {
    // Each token starts from a fresh copy, because appending changes the term and the path prefix
    // is needed again for the next token.
    Term term = path_term;
    term.append_type_and_str(token);
    return term;
  });
  // Zero or one token needs no phrase and no positions. `literals` may already hold the typed
  // term, so with zero tokens the result can still have one entry.
  if (terms.size() < 2) {
    for (auto& [position, term] : terms) literals.push_back(LogicalLiteral{std::move(term)});
    return literals;
  }
  if (!indexing->index_option().has_positions()) {
    // Throwing discards the typed term gathered above too, so the field then counts as failed for
    // this literal.
    throw QueryParserError::field_does_not_have_positions_indexed(field_name);
  }
  // Slop 0 and no prefix: the tokens have to stand at exactly their relative positions under this
  // path.
  literals.push_back(LogicalLiteral{LogicalLiteral::Phrase{std::move(terms), 0, false}});
  return literals;
}

}  // namespace scrivel::query::query_parser
