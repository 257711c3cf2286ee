// QueryParserError: why the query parser refused a query. Its display text is
// what a caller of text search reads, so every text below is fixed.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "scrivel/query/query_parser/value_syntax.h"

namespace scrivel::query::query_parser {

class QueryParserError : public std::exception {
 public:
  // The variants, in declaration order.
  enum class Kind : std::uint8_t {
    SyntaxError = 0,
    UnsupportedQuery = 1,
    FieldDoesNotExist = 2,
    ExpectedInt = 3,
    ExpectedBase64 = 4,
    ExpectedFloat = 5,
    ExpectedBool = 6,
    AllButQueryForbidden = 7,
    NoDefaultFieldDeclared = 8,
    FieldNotIndexed = 9,
    FieldDoesNotHavePositionsIndexed = 10,
    PhrasePrefixRequiresAtLeastTwoTerms = 11,
    UnknownTokenizer = 12,
    RangeMustNotHavePhrase = 13,
    DateFormatError = 14,
    FacetFormatError = 15,
    IpFormatError = 16,
  };

  // "Syntax Error: <query>", with the whole query text.
  static QueryParserError syntax_error(std::string_view query);
  // "Unsupported query: <text>".
  static QueryParserError unsupported_query(std::string_view text);
  // "Field does not exist: '<path>'".
  static QueryParserError field_does_not_exist(std::string_view path);
  // "Expected a valid integer: '<failure>'".
  static QueryParserError expected_int(IntErrorKind failure);
  // "Expected base64: '<failure>'".
  static QueryParserError expected_base64(const Base64Error& failure);
  // "Expected a float value: '<failure>'".
  static QueryParserError expected_float(FloatErrorKind failure);
  // "Expected a bool value: 'BoolParseError'".
  static QueryParserError expected_bool();
  // "Invalid query: Only excluding terms given".
  static QueryParserError all_but_query_forbidden();
  // "No default field declared and no field specified in query".
  static QueryParserError no_default_field_declared();
  // "The field '<name>' is not declared as indexed".
  static QueryParserError field_not_indexed(std::string_view field_name);
  // "The field '<name>' does not have positions indexed".
  static QueryParserError field_does_not_have_positions_indexed(std::string_view field_name);
  // "The phrase '"<phrase>"' does not produce at least two terms using the
  // tokenizer '"<tokenizer>"'", both quoted with escapes.
  static QueryParserError phrase_prefix_requires_at_least_two_terms(std::string_view phrase,
                                                                    std::string_view tokenizer);
  // "The tokenizer '"<tokenizer>"' for the field '"<field>"' is unknown".
  static QueryParserError unknown_tokenizer(std::string_view tokenizer, std::string_view field);
  // "A range query cannot have a phrase as one of the bounds".
  static QueryParserError range_must_not_have_phrase();
  // "The date field has an invalid format".
  static QueryParserError date_format_error();
  // "The facet field is malformed: <the facet error's display>".
  static QueryParserError facet_format_error(std::string_view facet_error_display);
  // "The ip field is malformed: invalid IP address syntax".
  static QueryParserError ip_format_error();

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const QueryParserError& a, const QueryParserError& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  QueryParserError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;  // the display text
};

}  // namespace scrivel::query::query_parser
