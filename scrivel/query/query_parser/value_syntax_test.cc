/*
 * Runs the value parsers over tables of texts and compares each outcome, value or failure, with
 * what is expected. Numbers and base64 results are first turned into one printed string, so
 * successes and error kinds share a table; bools and addresses are compared directly, because
 * their failures carry no kind. The tables lean on edges: the last value that fits beside the
 * first that does not, and near misses such as a trailing space. A mismatch prints the offending
 * text and the table runs on.
 */
#include "scrivel/query/query_parser/value_syntax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace scrivel::query::query_parser::value_syntax_test {
namespace {

// The error is looked for first, since std::get<T> throws on a variant that holds the other type.
template <typename T, typename E>
std::string show(const std::variant<T, E>& result) {
  if (const auto* e = std::get_if<E>(&result)) return debug(*e);
  if constexpr (std::is_same_v<T, double>) {
    const double v = std::get<double>(result);
    // NaN compares unequal to itself and may print with a sign, so it gets one fixed name;
    // infinities keep their sign.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  }
  return std::to_string(std::get<T>(result));
}

// 18446744073709551615 is 2^64 - 1 and passes; one more is PosOverflow. "-0" is refused for an
// unsigned value although zero would fit, because the sign itself is the invalid digit.
TEST(ValueSyntax, Integers) {
  const std::vector<std::pair<std::string, std::string>> unsigned_cases = {
      {"5", "5"},
      {"+5", "5"},
      {"007", "7"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "IntegerParseError(PosOverflow)"},
      {"", "IntegerParseError(Empty)"},
      {"+", "IntegerParseError(InvalidDigit)"},
      {"-5", "IntegerParseError(InvalidDigit)"},
      {"-0", "IntegerParseError(InvalidDigit)"},
      {"5 ", "IntegerParseError(InvalidDigit)"},
      {" 5", "IntegerParseError(InvalidDigit)"},
      {"1e3", "IntegerParseError(InvalidDigit)"},
  };
  for (const auto& [text, expected] : unsigned_cases) EXPECT_EQ(show(parse_u64(text)), expected) << text;

  const std::vector<std::pair<std::string, std::string>> signed_cases = {
      {"-5", "-5"},
      {"+5", "5"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775809", "IntegerParseError(NegOverflow)"},
      {"9223372036854775808", "IntegerParseError(PosOverflow)"},
      {"-", "IntegerParseError(InvalidDigit)"},
      {"--5", "IntegerParseError(InvalidDigit)"},
      {"", "IntegerParseError(Empty)"},
  };
  for (const auto& [text, expected] : signed_cases) EXPECT_EQ(show(parse_i64(text)), expected) << text;
}

// Finite expectations go through std::to_string just as show does, so both sides carry six
// decimals: "1E-2" must give "0.010000" and "1e-400" must give "0.000000". A difference beyond the
// sixth decimal would not be noticed here.
TEST(ValueSyntax, Floats) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.5", std::to_string(1.5)},
      {"+1.5", std::to_string(1.5)},
      {"-2", std::to_string(-2.0)},
      {".5", std::to_string(0.5)},
      {"5.", std::to_string(5.0)},
      {"1e3", std::to_string(1000.0)},
      {"1E-2", std::to_string(0.01)},
      {"inf", "inf"},
      {"-Infinity", "-inf"},
      {"NaN", "nan"},
      {"1e400", "inf"},
      {"-1e400", "-inf"},
      {"1e-400", std::to_string(0.0)},
      {"", "FloatParseError(Empty)"},
      {".", "FloatParseError(Invalid)"},
      {"1e", "FloatParseError(Invalid)"},
      {"1.5 ", "FloatParseError(Invalid)"},
      {"infinit", "FloatParseError(Invalid)"},
      {"0x10", "FloatParseError(Invalid)"},
      {"+-1", "FloatParseError(Invalid)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(show(parse_f64(text)), expected) << text;
}

TEST(ValueSyntax, Bools) {
  EXPECT_EQ(parse_bool("true"), true);
  EXPECT_EQ(parse_bool("false"), false);
  for (const char* text : {"True", "FALSE", "1", "", "true "}) EXPECT_EQ(parse_bool(text), std::nullopt) << text;
}

// "YR==" fails on its last symbol: R stands for 17, binary 010001, and only its top two bits
// belong to the byte, so the low 0001 is not zero. Q, 16 or 010000, passes. The error gives the
// offset and the ASCII code, here 1 and 82.
TEST(ValueSyntax, StrictBase64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"+/+/", "\xfb\xff\xbf"},
      {"YQ", "InvalidPadding"},
      {"YWI", "InvalidPadding"},
      {"YQ=", "InvalidPadding"},
      {"YWJj=", "InvalidPadding"},
      {"YR==", "InvalidLastSymbol(1, 82)"},
      {"YWJ=", "InvalidLastSymbol(2, 74)"},
      {"Y", "InvalidLength"},
      {"YWJjZ===", "InvalidLength"},
      {"YW!j", "InvalidByte(2, 33)"},
      {"Y=Jj", "InvalidByte(1, 61)"},
      {"YW-_", "InvalidByte(2, 45)"},
  };
  for (const auto& [text, expected] : cases) {
    const auto decoded = decode_base64(text);
    const std::string shown = std::holds_alternative<std::string>(decoded) ? std::get<std::string>(decoded)
                                                                           : std::get<Base64Error>(decoded).debug();
    EXPECT_EQ(shown, expected) << text;
  }
}

TEST(ValueSyntax, IpAddresses) {
  const schema::Ipv6Addr mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4};
  EXPECT_EQ(parse_ip_addr("1.2.3.4"), mapped);
  EXPECT_EQ(parse_ip_addr("::ffff:1.2.3.4"), mapped);
  const schema::Ipv6Addr loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(parse_ip_addr("::1"), loopback);
  // The last text is built with an explicit length of 4 to keep its NUL byte, which must be
  // refused rather than taken as the end of "::1".
  for (const std::string& text : std::vector<std::string>{"1.2.3", "1.2.3.256", "01.2.3.4", "1.2.3.4 ", "::g", "", std::string("::1\0", 4)}) {
    EXPECT_EQ(parse_ip_addr(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace scrivel::query::query_parser::value_syntax_test
