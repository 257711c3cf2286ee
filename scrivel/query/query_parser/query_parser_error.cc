/*
 * Turns each reason for refusing a query into an error value: a kind for code to branch on and a
 * finished display text. The constructor is private, so parser code goes through these factories,
 * and the text is built once, at construction. message() and what() then only hand out the stored
 * string, and equality compares kind and text together, so changing a wording here also changes
 * which errors compare equal. Arguments arrive as views or small failure values and are copied
 * into the text, so an error can outlive the query it describes.
 */
#include "scrivel/query/query_parser/query_parser_error.h"

#include "scrivel/common/debug_text.h"

namespace scrivel::query::query_parser {

using Kind = QueryParserError::Kind;

// The query is appended untrimmed, so " (a" gives "Syntax Error:  (a" with two spaces after the
// colon.
QueryParserError QueryParserError::syntax_error(std::string_view query) {
  return {Kind::SyntaxError, "Syntax Error: " + std::string(query)};
}
QueryParserError QueryParserError::unsupported_query(std::string_view text) {
  return {Kind::UnsupportedQuery, "Unsupported query: " + std::string(text)};
}
QueryParserError QueryParserError::field_does_not_exist(std::string_view path) {
  return {Kind::FieldDoesNotExist, "Field does not exist: '" + std::string(path) + "'"};
}
// debug() renders the enumerator together with its type name, so InvalidDigit ends up as
// 'IntegerParseError(InvalidDigit)' inside the single quotes.
QueryParserError QueryParserError::expected_int(IntErrorKind failure) {
  return {Kind::ExpectedInt, "Expected a valid integer: '" + debug(failure) + "'"};
}
QueryParserError QueryParserError::expected_base64(const Base64Error& failure) {
  return {Kind::ExpectedBase64, "Expected base64: '" + failure.debug() + "'"};
}
QueryParserError QueryParserError::expected_float(FloatErrorKind failure) {
  return {Kind::ExpectedFloat, "Expected a float value: '" + debug(failure) + "'"};
}
// parse_bool reports failure as an empty optional, so there is no reason to pass in and the text
// is constant.
QueryParserError QueryParserError::expected_bool() {
  return {Kind::ExpectedBool, "Expected a bool value: 'BoolParseError'"};
}
QueryParserError QueryParserError::all_but_query_forbidden() {
  return {Kind::AllButQueryForbidden, "Invalid query: Only excluding terms given"};
}
QueryParserError QueryParserError::no_default_field_declared() {
  return {Kind::NoDefaultFieldDeclared, "No default field declared and no field specified in query"};
}
QueryParserError QueryParserError::field_not_indexed(std::string_view field_name) {
  return {Kind::FieldNotIndexed, "The field '" + std::string(field_name) + "' is not declared as indexed"};
}
QueryParserError QueryParserError::field_does_not_have_positions_indexed(std::string_view field_name) {
  return {Kind::FieldDoesNotHavePositionsIndexed,
          "The field '" + std::string(field_name) + "' does not have positions indexed"};
}
// debug_quoted adds its own double quotes inside the single ones, giving '"foo"'. The field_*
// factories insert the name as it stands instead.
QueryParserError QueryParserError::phrase_prefix_requires_at_least_two_terms(std::string_view phrase,
                                                                             std::string_view tokenizer) {
  return {Kind::PhrasePrefixRequiresAtLeastTwoTerms, "The phrase '" + common::debug_quoted(phrase) +
                                                         "' does not produce at least two terms using the tokenizer '" +
                                                         common::debug_quoted(tokenizer) + "'"};
}
QueryParserError QueryParserError::unknown_tokenizer(std::string_view tokenizer, std::string_view field) {
  return {Kind::UnknownTokenizer, "The tokenizer '" + common::debug_quoted(tokenizer) + "' for the field '" +
                                      common::debug_quoted(field) + "' is unknown"};
}
QueryParserError QueryParserError::range_must_not_have_phrase() {
  return {Kind::RangeMustNotHavePhrase, "A range query cannot have a phrase as one of the bounds"};
}
QueryParserError QueryParserError::date_format_error() {
  return {Kind::DateFormatError, "The date field has an invalid format"};
}
// Takes the facet error already rendered as text, so this class needs no facet error type.
QueryParserError QueryParserError::facet_format_error(std::string_view facet_error_display) {
  return {Kind::FacetFormatError, "The facet field is malformed: " + std::string(facet_error_display)};
}
QueryParserError QueryParserError::ip_format_error() {
  return {Kind::IpFormatError, "The ip field is malformed: invalid IP address syntax"};
}

}  // namespace scrivel::query::query_parser
