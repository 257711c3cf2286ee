/*
 * Converts between calendar fields, RFC 3339 text and a signed 64-bit count of nanoseconds since
 * the epoch. Both directions go through a day number: days_from_civil feeds from_utc and
 * parse_rfc3339, and civil_from_days feeds into_utc, on which debug() relies. parse_rfc3339 checks
 * each field and the final range and answers with nothing on failure, while from_utc takes its
 * fields as given. Precision names are read from JSON through a pair of tables matched by index.
 */
#include "scrivel/common/datetime.h"

#include <array>
#include <cstdio>
#include <limits>

#include "scrivel/common/io_error.h"

namespace scrivel::common {
namespace {

constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps the month formula regular.
  y -= m <= 2;
  // Rounds down for negative years too, so that the year of the era below stays within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of a year that starts on March 1: April 1 gives (153 * 1 + 2) / 5 + 0 = 31. For later
  // months the -3 wraps as unsigned, and the sum wraps back to the right value.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days separate 0000-03-01 from the epoch.
  // 1970-01-01 gives era 4 and day 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days before dividing by 365. On the last day of an era, 146096 - 100 + 4 - 1
  // = 145999 gives year 399; without the last term it would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February, and the year is raised by
  // one for them below.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Exactly `n` ASCII digits at `pos`.
std::optional<int> fixed_digits(std::string_view text, std::size_t pos, std::size_t n) {
  // Short text gives no value instead of a read past the end; the parser relies on this for its
  // own bounds.
  if (pos + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// 2000 is a leap year, 1900 is not.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table, so it must already be known to lie in 1..12.
int days_in_month(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

}  // namespace

std::string_view precision_debug_name(DateTimePrecision precision) {
  switch (precision) {
    case DateTimePrecision::Seconds: return "Seconds";
    case DateTimePrecision::Milliseconds: return "Milliseconds";
    case DateTimePrecision::Microseconds: return "Microseconds";
    case DateTimePrecision::Nanoseconds: return "Nanoseconds";
  }
  return "Seconds";
}

std::string_view precision_json_name(DateTimePrecision precision) {
  switch (precision) {
    case DateTimePrecision::Seconds: return "seconds";
    case DateTimePrecision::Milliseconds: return "milliseconds";
    case DateTimePrecision::Microseconds: return "microseconds";
    case DateTimePrecision::Nanoseconds: return "nanoseconds";
  }
  return "seconds";
}

DateTimePrecision read_precision(const JsonNode& node) {
  // Both tables share one order: the index found among the names selects the precision, so a
  // change to one needs the same change in the other.
  static constexpr std::array<std::string_view, 4> NAMES = {"seconds", "milliseconds", "microseconds", "nanoseconds"};
  static constexpr std::array<DateTimePrecision, 4> PRECISIONS = {
      DateTimePrecision::Seconds, DateTimePrecision::Milliseconds, DateTimePrecision::Microseconds,
      DateTimePrecision::Nanoseconds};
  return PRECISIONS[read_unit_variant(node, NAMES)];
}

DateTimePrecision precision_from_json(std::string_view json_text) {
  try {
    return read_precision(parse_json(json_text));
  } catch (const JsonReadError& error) {
    throw error.to_io_error();
  }
}

DateTime DateTime::from_utc(const OffsetDateTime& dt) {
  const std::int64_t days = days_from_civil(dt.year, dt.month, dt.day);
  const std::int64_t seconds =
      days * 86400 + dt.hour * 3600 + dt.minute * 60 + dt.second - dt.utc_offset_seconds;
  return DateTime(seconds * NANOS_PER_SECOND + dt.nanosecond);
}

OffsetDateTime DateTime::into_utc() const {
  std::int64_t seconds = timestamp_nanos_ / NANOS_PER_SECOND;
  std::int64_t nanos = timestamp_nanos_ % NANOS_PER_SECOND;
  // Division rounds toward zero, so instants before the epoch leave a negative remainder. -1 ns
  // becomes second -1 plus 999,999,999 ns.
  if (nanos < 0) {
    nanos += NANOS_PER_SECOND;
    --seconds;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  // The same correction for days: second -1 becomes day -1 at 86399, which is 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, &year, &month, &day);
  OffsetDateTime out;
  out.year = static_cast<std::int32_t>(year);
  out.month = static_cast<std::uint8_t>(month);
  out.day = static_cast<std::uint8_t>(day);
  out.hour = static_cast<std::uint8_t>(rem / 3600);
  out.minute = static_cast<std::uint8_t>(rem / 60 % 60);
  out.second = static_cast<std::uint8_t>(rem % 60);
  out.nanosecond = static_cast<std::uint32_t>(nanos);
  return out;
}

DateTime DateTime::truncate(DateTimePrecision precision) const {
  std::int64_t unit = 1;
  switch (precision) {
    case DateTimePrecision::Seconds: unit = NANOS_PER_SECOND; break;
    case DateTimePrecision::Milliseconds: unit = 1'000'000; break;
    case DateTimePrecision::Microseconds: unit = 1'000; break;
    case DateTimePrecision::Nanoseconds: unit = 1; break;
  }
  return DateTime(timestamp_nanos_ / unit * unit);
}

std::string DateTime::debug() const {
  const OffsetDateTime t = into_utc();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  std::string out = buf;
  // Nine padded digits keep the place value, then trailing zeros go: 500,000,000 becomes ".5". A
  // nonzero fraction always has a digit that stops the loop.
  if (t.nanosecond != 0) {
    std::snprintf(buf, sizeof buf, ".%09u", t.nanosecond);
    std::string fraction = buf;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  return out + "Z";
}

std::optional<DateTime> parse_rfc3339(std::string_view text) {
  const auto year = fixed_digits(text, 0, 4), month = fixed_digits(text, 5, 2), day = fixed_digits(text, 8, 2);
  const auto hour = fixed_digits(text, 11, 2), minute = fixed_digits(text, 14, 2), second = fixed_digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The seconds field ends at index 18, so once all six fields were read these positions exist.
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  // The month is tested first, because days_in_month may only run on a valid one.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t first = ++pos;
    // Each digit is worth a tenth of the one before. After nine digits the scale is 0, so further
    // digits are consumed but add nothing.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  std::int64_t offset_seconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const auto off_hour = fixed_digits(text, pos + 1, 2), off_minute = fixed_digits(text, pos + 4, 2);
    // Reading the minutes at pos + 4 proved that pos + 3 is inside the text, so the colon is
    // tested after them.
    if (!off_hour || !off_minute || text[pos + 3] != ':' || *off_hour > 23 || *off_minute > 59) return std::nullopt;
    offset_seconds = (*off_hour * 3600 + *off_minute * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  const std::int64_t seconds = days * 86'400 + *hour * 3'600 + *minute * 60 + *second - offset_seconds;
  // Widened to 128 bits so the range can be tested after the multiplication: the end of year 9999
  // is about 2.5e20 ns, while 64 bits hold about 9.2e18.
  const __int128 total = static_cast<__int128>(seconds) * 1'000'000'000 + nanos;
  if (total < std::numeric_limits<std::int64_t>::min() || total > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return DateTime::from_timestamp_nanos(static_cast<std::int64_t>(total));
}

}  // namespace scrivel::common
