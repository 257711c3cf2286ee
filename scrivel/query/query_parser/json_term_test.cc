/*
 * Checks which type each query text gets inside a JSON field, by comparing the debug text of the
 * resulting term, and checks that unsuitable path terms cause a panic. The helper builds a new
 * path term for each text, so no case sees a value left by another.
 */
#include "scrivel/query/query_parser/json_term.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "scrivel/common/panic.h"
#include "src/base/base_testing.h"

namespace scrivel::query::query_parser::json_term_test {
namespace {

using schema::Field;
using schema::Term;

std::optional<std::string> typed(std::string_view text, bool truncate_date_for_search = true) {
  const Term path = Term::from_field_json_path(Field(0), "k", false);
  const std::optional<Term> term = convert_to_fast_value_and_append_to_json_term(path, text, truncate_date_for_search);
  // Nothing is passed on as nothing, so refused texts can sit in the same table as accepted ones.
  if (!term) return std::nullopt;
  return term->debug();
}

TEST(JsonTerm, TypedValueOfQueryText) {
  const std::string prefix = "Term(field=0, type=Json, path=k, ";
  // The integer cases sit on the borders: 9223372036854775807 is the largest signed value, and one
  // more has to become U64. Whole floats such as 2.0 lose their float type.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"42", "type=I64, 42)"},
      {"+42", "type=I64, 42)"},
      {"-42", "type=I64, -42)"},
      {"9223372036854775807", "type=I64, 9223372036854775807)"},
      {"9223372036854775808", "type=U64, 9223372036854775808)"},
      {"18446744073709551615", "type=U64, 18446744073709551615)"},
      {"1.5", "type=F64, 1.500000)"},
      {"2.0", "type=I64, 2)"},
      {"-0.0", "type=I64, 0)"},
      {"-9223372036854775808.0", "type=I64, -9223372036854775808)"},
      // Exact, never saturated: 2^63 is unsigned, 2^64 has no integer kind.
      {"9223372036854775808.0", "type=U64, 9223372036854775808)"},
      {"18446744073709551616.0", "type=F64, 18446744073709551616.000000)"},
      {"-2.5e-1", "type=F64, -0.250000)"},
      {"true", "type=Bool, true)"},
      {"false", "type=Bool, false)"},
      {"2024-01-02T03:04:05.678Z", "type=Date, 2024-01-02T03:04:05Z)"},
      {"True", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const std::optional<std::string> got = typed(text);
    EXPECT_EQ(got, expected ? std::optional(prefix + *expected) : std::nullopt) << text;
  }
  // Written out in full, this number has 301 digits, so only the nine characters naming the type
  // are compared.
  EXPECT_EQ(typed("1e300").value_or("").substr(prefix.size(), 9), "type=F64,");
  // Without truncation the milliseconds stay in the term.
  EXPECT_EQ(typed("2024-01-02T03:04:05.678Z", false), prefix + "type=Date, 2024-01-02T03:04:05.678Z)");
}

TEST(JsonTerm, RefusesTermsThatAreNotAnEmptyJsonPath) {
  const Term text_term = Term::from_field_text(Field(0), "k");
  EXPECT_EQ(ruvonex::base::testing::error_of<common::Panic>(
                [&] { convert_to_fast_value_and_append_to_json_term(text_term, "1", true); }),
            "expecting a Term with a json type and json path");
  // The path itself is valid here; the value appended next is what makes the term unacceptable.
  Term full = Term::from_field_json_path(Field(0), "k", false);
  full.append_type_and_i64(1);
  EXPECT_EQ(ruvonex::base::testing::error_of<common::Panic>(
                [&] { convert_to_fast_value_and_append_to_json_term(full, "1", true); }),
            "JSON value bytes should be empty");
}

}  // namespace
}  // namespace scrivel::query::query_parser::json_term_test
