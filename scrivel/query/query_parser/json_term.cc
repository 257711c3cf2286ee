#include "scrivel/query/query_parser/json_term.h"

#include <cmath>
#include <variant>

#include "scrivel/query/query_parser/value_syntax.h"

namespace scrivel::query::query_parser {

std::optional<schema::Term> convert_to_fast_value_and_append_to_json_term(const schema::Term& path_term,
                                                                          std::string_view text,
                                                                          bool truncate_date_for_search) {
  schema::Term term = path_term;
  if (std::optional<common::DateTime> date = parse_rfc3339(text)) {
    if (truncate_date_for_search) *date = date->truncate(common::DateTimePrecision::Seconds);
    term.append_type_and_date(*date);
    return term;
  }
  if (const auto i = parse_i64(text); std::holds_alternative<std::int64_t>(i)) {
    term.append_type_and_i64(std::get<std::int64_t>(i));
    return term;
  }
  if (const auto u = parse_u64(text); std::holds_alternative<std::uint64_t>(u)) {
    term.append_type_and_u64(std::get<std::uint64_t>(u));
    return term;
  }
  if (const auto f = parse_f64(text); std::holds_alternative<double>(f)) {
    const double value = std::get<double>(f);
    constexpr double TWO_POW_63 = 9223372036854775808.0;
    constexpr double TWO_POW_64 = 18446744073709551616.0;
    if (std::isfinite(value) && std::trunc(value) == value) {
      // Saturating conversions: 2^63 itself becomes the largest signed value.
      if (std::abs(value) <= TWO_POW_63) {
        term.append_type_and_i64(value >= TWO_POW_63 ? INT64_MAX : static_cast<std::int64_t>(value));
        return term;
      }
      if (value > 0 && value < TWO_POW_64) {
        term.append_type_and_u64(static_cast<std::uint64_t>(value));
        return term;
      }
    }
    term.append_type_and_f64(value);
    return term;
  }
  if (const std::optional<bool> b = parse_bool(text)) {
    term.append_type_and_bool(*b);
    return term;
  }
  return std::nullopt;
}

}  // namespace scrivel::query::query_parser
