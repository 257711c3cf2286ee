/*
 * Converts the text of query values into integers, floats, booleans, bytes and IP addresses,
 * independent of locale and without throwing on bad input. Each reader must consume its whole
 * text: surrounding spaces or trailing characters make it fail. Failures come back as values,
 * either an error kind that debug() renders for messages or an empty optional where there is just
 * one way to fail. The two integer readers strip the sign themselves and share one digit loop,
 * which takes the limit and the overflow kind to report.
 */
#include "scrivel/query/query_parser/value_syntax.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace scrivel::query::query_parser {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only `text` is folded, and only its ASCII letters, so `lower` must already be lowercase.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Accumulates decimal digits into a magnitude, reporting overflow past
// `limit`.
std::variant<std::uint64_t, IntErrorKind> magnitude(std::string_view digits, std::uint64_t limit,
                                                    IntErrorKind overflow) {
  // Reached for a lone "+" or "-", whose sign the caller has removed.
  if (digits.empty()) return IntErrorKind::InvalidDigit;
  std::uint64_t value = 0;
  bool overflowed = false;
  for (char c : digits) {
    if (!is_digit(c)) return IntErrorKind::InvalidDigit;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + d <= limit without computing it, since that could wrap. For the unsigned
    // maximum 18446744073709551615, the value 1844674407370955161 may take a 5 but not a 6. The
    // loop continues after an overflow, so a later non-digit still makes the result InvalidDigit.
    if (value > (limit - d) / 10) overflowed = true;
    if (!overflowed) value = value * 10 + d;
  }
  if (overflowed) return overflow;
  return value;
}

// The 6-bit value of a symbol of the standard alphabet, or -1.
int base64_value(unsigned char c) {
  // The alphabet runs A-Z as 0 to 25, a-z as 26 to 51, digits as 52 to 61. '=' gets -1, so padding
  // in the middle of a text is an invalid byte.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string debug(IntErrorKind kind) {
  switch (kind) {
    case IntErrorKind::Empty:
      return "IntegerParseError(Empty)";
    case IntErrorKind::InvalidDigit:
      return "IntegerParseError(InvalidDigit)";
    case IntErrorKind::PosOverflow:
      return "IntegerParseError(PosOverflow)";
    case IntErrorKind::NegOverflow:
      return "IntegerParseError(NegOverflow)";
  }
  // Reached only by a value that matches none of the cases.
  return "IntegerParseError";
}

std::variant<std::uint64_t, IntErrorKind> parse_u64(std::string_view text) {
  if (text.empty()) return IntErrorKind::Empty;
  // A minus sign is left in place, so "-5" fails as InvalidDigit rather than NegOverflow.
  if (text.front() == '+') text.remove_prefix(1);
  return magnitude(text, std::numeric_limits<std::uint64_t>::max(), IntErrorKind::PosOverflow);
}

std::variant<std::int64_t, IntErrorKind> parse_i64(std::string_view text) {
  if (text.empty()) return IntErrorKind::Empty;
  const bool negative = text.front() == '-';
  if (negative || text.front() == '+') text.remove_prefix(1);
  constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 is allowed after a minus sign and
  // overflows without one.
  const auto m = magnitude(text, negative ? MAX + 1 : MAX, negative ? IntErrorKind::NegOverflow : IntErrorKind::PosOverflow);
  if (const auto* error = std::get_if<IntErrorKind>(&m)) return *error;
  const std::uint64_t value = std::get<std::uint64_t>(m);
  // Negates while still unsigned, because the magnitude 2^63 has no positive signed counterpart; 0
  // - 2^63 wraps to 2^63, which converts to the minimum.
  if (negative) return static_cast<std::int64_t>(0 - value);
  return static_cast<std::int64_t>(value);
}

std::string debug(FloatErrorKind kind) {
  return kind == FloatErrorKind::Empty ? "FloatParseError(Empty)" : "FloatParseError(Invalid)";
}

std::variant<double, FloatErrorKind> parse_f64(std::string_view text) {
  if (text.empty()) return FloatErrorKind::Empty;
  const bool negative = text.front() == '-';
  std::string_view body = text;
  // from_chars accepts no leading '+', so the sign is taken off here and applied at the end. A
  // second sign, as in "+-5", then fails for lack of digits.
  if (negative || body.front() == '+') body.remove_prefix(1);
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Check the shape by hand: from_chars alone would take "1e" or a lone ".".
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  // Reads the number as 0.ddd times a power of ten and keeps that power: 123 gives 3 and 0.0012
  // gives -2.
  std::int64_t first_significant = 0;  // decimal exponent of the first non-zero digit, plus one
  bool seen_significant = false;
  while (i < body.size() && is_digit(body[i])) {
    if (!seen_significant && body[i] != '0') {
      seen_significant = true;
      first_significant = 0;
    }
    if (seen_significant) ++first_significant;
    ++mantissa_digits;
    ++i;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    std::int64_t leading_zeros = 0;
    while (i < body.size() && is_digit(body[i])) {
      if (!seen_significant) {
        if (body[i] != '0') {
          seen_significant = true;
          first_significant = -leading_zeros;
        } else {
          ++leading_zeros;
        }
      }
      ++mantissa_digits;
      ++i;
    }
  }
  // "5." and ".5" pass, since one digit on either side of the point is enough.
  if (mantissa_digits == 0) return FloatErrorKind::Invalid;
  std::int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative_exponent = body[i++] == '-';
    const std::size_t exponent_start = i;
    while (i < body.size() && is_digit(body[i])) {
      // Stops growing once past a billion, which keeps it within 64 bits, while the loop still
      // consumes the remaining digits.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
      ++i;
    }
    if (i == exponent_start) return FloatErrorKind::Invalid;
    if (negative_exponent) exponent = -exponent;
  }
  if (i != body.size()) return FloatErrorKind::Invalid;

  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // from_chars does not store a result in this case. For "1e400" the sum is 1 + 400, so the value
  // is infinity; for "1e-400" it is 1 - 400, so the value is zero.
  if (ec == std::errc::result_out_of_range) {
    // Out of range one way or the other: the decimal position of the first
    // significant digit tells which.
    value = seen_significant && first_significant + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return FloatErrorKind::Invalid;
  }
  return sign * value;
}

std::optional<bool> parse_bool(std::string_view text) {
  // Exact and case-sensitive: "True" is refused.
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::string Base64Error::debug() const {
  switch (kind) {
    // The byte is printed as a number: '!' at index 1 gives InvalidByte(1, 33).
    case Kind::InvalidByte:
      return "InvalidByte(" + std::to_string(offset) + ", " + std::to_string(byte) + ")";
    case Kind::InvalidLength:
      return "InvalidLength";
    case Kind::InvalidLastSymbol:
      return "InvalidLastSymbol(" + std::to_string(offset) + ", " + std::to_string(byte) + ")";
    case Kind::InvalidPadding:
      break;
  }
  return "InvalidPadding";
}

std::variant<std::string, Base64Error> decode_base64(std::string_view text) {
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  for (std::size_t i = 0; i < symbols; ++i) {
    if (base64_value(static_cast<unsigned char>(text[i])) < 0) {
      return Base64Error{Base64Error::Kind::InvalidByte, i, static_cast<std::uint8_t>(text[i])};
    }
  }
  const std::size_t tail = symbols % 4;
  // One leftover symbol carries 6 bits, too few for a byte, whatever the padding.
  if (tail == 1) return Base64Error{Base64Error::Kind::InvalidLength};
  const std::size_t padding = text.size() - symbols;
  // Padding is mandatory and exact: "YQ" and "YQ=" both fail, and only "YQ==" passes.
  if (padding != (tail == 0 ? 0 : 4 - tail)) return Base64Error{Base64Error::Kind::InvalidPadding};
  // Two leftover symbols hold 12 bits for one byte and three hold 18 for two bytes, so 4 or 2 bits
  // remain and must be zero. "YQ==" passes, while "YR==" would decode to the same byte and is
  // refused.
  if (tail != 0) {
    // The bits of the last symbol that fall past the last whole byte.
    const int unused_mask = tail == 2 ? 0x0F : 0x03;
    const auto last = static_cast<unsigned char>(text[symbols - 1]);
    if ((base64_value(last) & unused_mask) != 0) {
      return Base64Error{Base64Error::Kind::InvalidLastSymbol, symbols - 1, last};
    }
  }
  std::string out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Old bits drop off the top of `acc` unused; at most 12 are pending at a time. For "YWI=", Y
    // and W (24, 22) give 1558, and 1558 >> 4 is 97.
    acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::optional<schema::Ipv6Addr> parse_ip_addr(std::string_view text) {
  // inet_pton reads a NUL-terminated string: a NUL inside the text must not
  // cut it short.
  if (text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string z(text);
  std::array<std::uint8_t, 4> v4{};
  // IPv4 is tried first and widened to the IPv6 form, so both families share one representation.
  // inet_pton wants four full parts, so "1.2.3" fails here and in the IPv6 attempt.
  if (inet_pton(AF_INET, z.c_str(), v4.data()) == 1) return schema::into_ipv6_addr(v4);
  schema::Ipv6Addr v6{};
  if (inet_pton(AF_INET6, z.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

}  // namespace scrivel::query::query_parser
