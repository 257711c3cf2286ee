// The value syntaxes of query texts, one per field type: integers, floats,
// bools, base64 and IP addresses (RFC 3339 date-times are read by
// common::parse_rfc3339). Each parser reads the whole text and gives the
// value or the kind of its failure; none throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "scrivel/common/datetime.h"
#include "scrivel/schema/ip_addr_options.h"

namespace scrivel::query::query_parser {

enum class IntErrorKind : std::uint8_t {
  Empty,         // no text at all
  InvalidDigit,  // any other character, a lone sign, or "-" before an unsigned value
  PosOverflow,   // too large for the type
  NegOverflow,   // too small for the type
};
// "IntegerParseError(InvalidDigit)" and the like.
std::string debug(IntErrorKind kind);

// An optional "+", then ASCII digits; the value must fit 64 bits.
std::variant<std::uint64_t, IntErrorKind> parse_u64(std::string_view text);
// An optional "+" or "-", then ASCII digits, within the signed 64-bit range.
std::variant<std::int64_t, IntErrorKind> parse_i64(std::string_view text);

enum class FloatErrorKind : std::uint8_t { Empty, Invalid };
// "FloatParseError(Invalid)" and the like.
std::string debug(FloatErrorKind kind);

// An optional sign, then digits with an optional "." and fraction (at least
// one digit in all) and an optional exponent, or "inf", "infinity" or "nan"
// in any letter case. No spaces. Too large a value reads as infinity, too
// small a one as zero.
std::variant<double, FloatErrorKind> parse_f64(std::string_view text);

// Exactly "true" or "false".
std::optional<bool> parse_bool(std::string_view text);

struct Base64Error {
  enum class Kind : std::uint8_t { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind;
  std::size_t offset = 0;  // InvalidByte, InvalidLastSymbol: where
  std::uint8_t byte = 0;   // InvalidByte, InvalidLastSymbol: which byte
  // "InvalidByte(3, 33)", "InvalidLength", "InvalidLastSymbol(2, 66)",
  // "InvalidPadding".
  std::string debug() const;
};

// Standard alphabet ("+" and "/"), canonical "=" padding required, and the
// bits after the last whole byte must be zero.
std::variant<std::string, Base64Error> decode_base64(std::string_view text);

// A dotted-quad IPv4 address (as its IPv4-mapped IPv6 form) or an IPv6
// address in any standard text form.
std::optional<schema::Ipv6Addr> parse_ip_addr(std::string_view text);

}  // namespace scrivel::query::query_parser
