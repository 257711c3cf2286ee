/*
 * Turns query text into a typed JSON term by trying one reading after another and appending the
 * first that succeeds to a copy of the path term. The order decides the stored type, so moving a
 * step changes which terms a query looks for. The path term is checked before anything is read,
 * and the caller's term is never modified.
 */
#include "scrivel/query/query_parser/json_term.h"

#include <variant>

#include "scrivel/common/datetime.h"
#include "scrivel/common/num_mapping.h"
#include "scrivel/common/panic.h"
#include "scrivel/query/query_parser/value_syntax.h"

namespace scrivel::query::query_parser {
namespace {

void append_number(schema::Term& term, const common::NormalizedNumber& number) {
  if (const auto* i = std::get_if<std::int64_t>(&number)) return term.append_type_and_i64(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&number)) return term.append_type_and_u64(*u);
  term.append_type_and_f64(std::get<double>(number));
}

// The value part must be empty: the path and its end byte, nothing after.
void check_json_path_term(const schema::Term& term) {
  const std::string_view bytes = term.serialized_value_bytes();
  // The first zero byte is taken as the end of the path.
  const std::size_t end_of_path = bytes.find('\0');
  if (bytes.front() != schema::Type(schema::Type::Json).to_code() || end_of_path == std::string_view::npos) {
    common::panic("expecting a Term with a json type and json path");
  }
  // With path k, the zero byte must be the last byte; a value already appended would leave more
  // bytes behind it.
  if (end_of_path + 1 != bytes.size()) common::panic("JSON value bytes should be empty");
}

}  // namespace

std::optional<schema::Term> convert_to_fast_value_and_append_to_json_term(const schema::Term& path_term,
                                                                          std::string_view text,
                                                                          bool truncate_date_for_search) {
  check_json_path_term(path_term);
  schema::Term term = path_term;
  if (std::optional<common::DateTime> date = common::parse_rfc3339(text)) {
    if (truncate_date_for_search) *date = date->truncate(common::DateTimePrecision::Seconds);
    term.append_type_and_date(*date);
    return term;
  }
  // Signed comes before unsigned, so 42 is stored as I64 and only values from 2^63 upwards reach
  // the next step.
  if (const auto i = parse_i64(text); std::holds_alternative<std::int64_t>(i)) {
    term.append_type_and_i64(std::get<std::int64_t>(i));
    return term;
  }
  if (const auto u = parse_u64(text); std::holds_alternative<std::uint64_t>(u)) {
    append_number(term, common::normalize_u64(std::get<std::uint64_t>(u)));
    return term;
  }
  if (const auto f = parse_f64(text); std::holds_alternative<double>(f)) {
    // Normalizing can change the kind: 2.0 is read as a float but stored as I64 2.
    append_number(term, common::normalize_f64(std::get<double>(f)));
    return term;
  }
  if (const std::optional<bool> b = parse_bool(text)) {
    term.append_type_and_bool(*b);
    return term;
  }
  return std::nullopt;
}

}  // namespace scrivel::query::query_parser
