/*
 * Renders a byte total as short text by dividing it by the largest decimal unit it reaches.
 */
#include "scrivel/common/byte_count.h"

#include <cstdio>

namespace scrivel::common {

std::string ByteCount::human_readable() const {
  if (bytes_ < 1000) return std::to_string(bytes_) + " B";
  static constexpr struct {
    std::uint64_t threshold;
    const char* unit;
  } UNITS[] = {{1'000'000'000'000'000ull, "PB"}, {1'000'000'000'000ull, "TB"}, {1'000'000'000ull, "GB"},
               {1'000'000ull, "MB"},             {1'000ull, "KB"}};
  // The unit is chosen before rounding, so 999,999 stays in KB and prints "1000.00 KB". The table
  // must stay in descending order, since the first match wins.
  for (const auto& u : UNITS) {
    if (bytes_ >= u.threshold) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.2f %s", static_cast<double>(bytes_) / static_cast<double>(u.threshold),
                    u.unit);
      return buf;
    }
  }
  return std::to_string(bytes_) + " B";
}

}  // namespace scrivel::common
