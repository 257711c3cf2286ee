#include "python/src/search_checks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "python/src/errors.h"

namespace ruvonex::python {

void check_k(std::size_t k) {
  if (k == 0) throw_value_error("k must be greater than 0");
}

std::size_t served_count(std::size_t n) {
  return std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max());
}

void check_alpha(float alpha) {
  if (!(alpha >= 0.0f && alpha <= 1.0f)) {
    std::string message = "alpha must be between 0.0 and 1.0, got ";
    message += shortest_float_text(alpha);
    throw_value_error(message);
  }
}

std::string shortest_float_text(float value) {
  if (std::isnan(value)) return "NaN";
  // Fixed notation of the largest float has 39 digits and of the smallest
  // subnormal 47 characters; either fits with its sign.
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, written.ptr);
}

}  // namespace ruvonex::python
