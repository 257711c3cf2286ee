// DateTime: an instant as signed nanoseconds since 1970-01-01T00:00:00Z, and
// the precisions it is truncated to for indexing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scrivel/common/json_reader.h"

namespace scrivel::common {

enum class DateTimePrecision : std::uint8_t {
  Seconds = 0,
  Milliseconds = 1,
  Microseconds = 2,
  Nanoseconds = 3,
};

// "Seconds", ...: the debug text.
std::string_view precision_debug_name(DateTimePrecision precision);
// "seconds", ...: the JSON form.
std::string_view precision_json_name(DateTimePrecision precision);
// Reads the JSON form: a string, or an object with that single key. Other names
// fail with "unknown variant `x`, expected one of `seconds`, `milliseconds`,
// `microseconds`, `nanoseconds`" and the position; read_precision throws the
// JsonReadError, precision_from_json its I/O error.
DateTimePrecision read_precision(const JsonNode& node);
DateTimePrecision precision_from_json(std::string_view json_text);

// A calendar date-time with its offset from UTC.
struct OffsetDateTime {
  std::int32_t year = 1970;
  std::uint8_t month = 1;  // 1..12
  std::uint8_t day = 1;    // 1..31
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;          // 0..999,999,999
  std::int32_t utc_offset_seconds = 0;  // local time minus UTC
  friend bool operator==(const OffsetDateTime&, const OffsetDateTime&) = default;
};

class DateTime {
 public:
  constexpr DateTime() = default;

  static DateTime from_timestamp_nanos(std::int64_t ns) { return DateTime(ns); }
  static DateTime from_timestamp_micros(std::int64_t us) { return DateTime(us * 1000); }
  static DateTime from_utc(const OffsetDateTime& dt);

  std::int64_t into_timestamp_nanos() const { return timestamp_nanos_; }
  // The instant as a UTC calendar date-time (offset 0).
  OffsetDateTime into_utc() const;
  // Drops the digits below the precision, rounding toward zero (toward the
  // epoch for instants before it).
  DateTime truncate(DateTimePrecision precision) const;
  // RFC 3339 in UTC: 1970-01-01T00:00:01.5Z (fraction only when not zero).
  std::string debug() const;

  friend constexpr auto operator<=>(DateTime, DateTime) = default;

 private:
  constexpr explicit DateTime(std::int64_t ns) : timestamp_nanos_(ns) {}
  std::int64_t timestamp_nanos_ = 0;  // nanoseconds since the epoch, UTC
};

// An RFC 3339 date-time, YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
// ("t" and "z" in either case), as the UTC instant. Fraction digits past
// nanoseconds are dropped. Nothing when the text is not one, or when the
// instant lies outside what signed 64-bit nanoseconds hold (about the years
// 1677 to 2262).
std::optional<DateTime> parse_rfc3339(std::string_view text);

}  // namespace scrivel::common
