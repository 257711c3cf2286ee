/*
 * Runs parse_rfc3339 over a table of accepted and rejected texts and compares each result through
 * its debug text, so parsing and printing are checked together.
 */
#include "scrivel/common/datetime.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace scrivel::common {
namespace {

TEST(DateTime, ParseRfc3339) {
  // The second member is the expected UTC text, or nothing where parsing must fail. 10:00:00.7 at
  // +02:00 prints as 08:00:00.7Z. The row at 01:47:16 on April 12 is accepted because the range
  // applies to the instant after its offset is removed, which is the last one held.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"2021-01-01T10:00:00.7+02:00", "2021-01-01T08:00:00.7Z"},
      {"2021-01-01t08:00:00z", "2021-01-01T08:00:00Z"},
      {"1970-01-01T00:00:00-00:30", "1970-01-01T00:30:00Z"},
      {"2020-02-29T23:59:59.1234567891Z", "2020-02-29T23:59:59.123456789Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
      {"2021-13-01T00:00:00Z", std::nullopt},
      {"2021-02-29T00:00:00Z", std::nullopt},
      {"2021-01-01T24:00:00Z", std::nullopt},
      {"2021-01-01T00:00:00", std::nullopt},
      {"2021-01-01", std::nullopt},
      {"2021-01-01 00:00:00Z", std::nullopt},
      {"2021-01-01T00:00:00.Z", std::nullopt},
      {"2021-01-01T00:00:00+0200", std::nullopt},
      {"2021-01-01T00:00:00Zx", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},  // beyond 64-bit nanoseconds
      {"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192Z"},  // the first instant held
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807Z"},  // the last one
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-12T01:47:16.854775807+02:00", "2262-04-11T23:47:16.854775807Z"},
      {"", std::nullopt},
      {"2021-01-01T00:00:00+02:0", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = parse_rfc3339(text);
    // The input is added to the message to show which row failed.
    EXPECT_EQ(parsed ? std::optional(parsed->debug()) : std::nullopt, expected) << text;
  }
}

}  // namespace
}  // namespace scrivel::common
