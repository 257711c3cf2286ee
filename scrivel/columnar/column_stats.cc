/*
 * Gathers the minimum, maximum, step gcd and count of a u64 column in one pass, and stores them as
 * a compact VInt header. It also prepares the fast exact divider that the collector uses to test
 * steps against the current gcd, and fits the line whose slope and intercept are stored the same
 * way. Readers must take the fields in the order they were written.
 */
#include "scrivel/columnar/column_stats.h"

#include <algorithm>
#include <bit>
#include <numeric>

#include "scrivel/common/vint.h"

namespace scrivel::columnar {

using common::IoError;
using common::IoErrorKind;
using common::VInt;

std::size_t vint_num_bytes(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 128) {
    value >>= 7;
    ++n;
  }
  return n;
}

void ColumnStats::serialize(std::vector<std::uint8_t>* out) const {
  VInt::serialize_into_vec(min_value, out);
  VInt::serialize_into_vec(gcd, out);
  VInt::serialize_into_vec(amplitude(), out);
  VInt::serialize_into_vec(num_rows, out);
}

ColumnStats ColumnStats::deserialize(common::SharedBytes* bytes) {
  ColumnStats stats;
  stats.min_value = VInt::deserialize_u64(*bytes);
  stats.gcd = VInt::deserialize_u64(*bytes);
  if (stats.gcd == 0) throw IoError(IoErrorKind::InvalidData, "GCD of 0 is forbidden");
  const std::uint64_t amplitude = VInt::deserialize_u64(*bytes);
  // The header stores the amplitude in gcd steps instead of the maximum: values 10, 30, 70 give
  // minimum 10, gcd 20, amplitude 3, and 10 + 20 * 3 restores 70.
  stats.max_value = stats.min_value + stats.gcd * amplitude;
  stats.num_rows = static_cast<std::uint32_t>(VInt::deserialize_u64(*bytes));
  return stats;
}

std::size_t ColumnStats::num_bytes() const {
  return vint_num_bytes(min_value) + vint_num_bytes(gcd) + vint_num_bytes(amplitude()) + vint_num_bytes(num_rows);
}

DividerU64::DividerU64(std::uint64_t divisor) : divisor_(divisor), shift_(-1), magic_(0) {
  if (std::has_single_bit(divisor)) {
    shift_ = std::countr_zero(divisor);
  } else {
    magic_ = ~static_cast<unsigned __int128>(0) / divisor;
  }
}

void StatsCollector::collect(std::uint64_t value) {
  min_max_opt_ = min_max_opt_ ? std::pair{std::min(min_max_opt_->first, value), std::max(min_max_opt_->second, value)}
                              : std::pair{value, value};
  ++num_rows_;
  if (!first_value_opt_) {
    first_value_opt_ = value;
    return;
  }
  // Distances to the first value are enough, because the difference of two values is a difference
  // of two such distances. After 10, 30, 70 the gcd is 20; a 25 adds distance 15 and lowers it to
  // 5.
  const std::uint64_t first = *first_value_opt_;
  const std::uint64_t d = value > first ? value - first : first - value;
  if (d == 0) return;
  if (!increment_gcd_opt_) {
    increment_gcd_opt_.emplace(d, DividerU64(d));
    return;
  }
  auto& [gcd, divider] = *increment_gcd_opt_;
  if (gcd == 1) return;
  // A multiple of the current gcd cannot change it, which spares the gcd loop and a new divider.
  if (divider.divide(d) * gcd == d) return;
  gcd = std::gcd(gcd, d);
  divider = DividerU64(gcd);
}

ColumnStats StatsCollector::stats() const {
  ColumnStats stats;
  if (min_max_opt_) {
    stats.min_value = min_max_opt_->first;
    stats.max_value = min_max_opt_->second;
  }
  stats.gcd = increment_gcd_opt_ ? increment_gcd_opt_->first : 1;
  stats.num_rows = num_rows_;
  return stats;
}

Line Line::train(std::span<const std::uint64_t> ys) {
  const std::size_t n = ys.size();
  if (n <= 1) return Line{};
  const std::uint64_t y0 = ys.front();
  const std::uint64_t dy = ys.back() - y0;
  constexpr std::uint64_t TWO_32 = 1ull << 32;
  std::uint64_t slope = 0;
  // The wrapped difference decides the direction: above 2^63 it counts as a fall, and the
  // complement makes the slope negative. Moves of 2^32 or more keep a flat line.
  if (dy <= (1ull << 63)) {
    if (dy < TWO_32) slope = static_cast<std::uint64_t>((static_cast<unsigned __int128>(dy) << 32) / (n - 1));
  } else {
    const std::uint64_t a = y0 - ys.back();
    if (a < TWO_32) slope = ~static_cast<std::uint64_t>((static_cast<unsigned __int128>(a) << 32) / (n - 1));
  }
  Line line{slope, 0};
  // Shifting the origin below y0 lets unsigned keys order wrapped intercepts: y0 - 1 gets 2^32 - 2
  // and y0 + 1 gets 2^32.
  const std::uint64_t s = y0 - 4294967295ull;
  std::uint64_t best_key = 0;
  std::uint64_t best_c = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // This intercept would put the line through point i; the lowest one leaves no negative
    // residual. For 0, 5, 20 the slope is 10, the candidates are 0, -5, 0, and -5 leaves residuals
    // 5, 0, 5.
    const std::uint64_t c = ys[i] - line.eval(static_cast<std::uint32_t>(i));
    const std::uint64_t key = c - s;
    if (i == 0 || key < best_key) {
      best_key = key;
      best_c = c;
    }
  }
  line.intercept = best_c;
  return line;
}

void Line::serialize(std::vector<std::uint8_t>* out) const {
  VInt::serialize_into_vec(slope, out);
  VInt::serialize_into_vec(intercept, out);
}

Line Line::deserialize(common::SharedBytes* bytes) {
  Line line;
  line.slope = VInt::deserialize_u64(*bytes);
  line.intercept = VInt::deserialize_u64(*bytes);
  return line;
}

}  // namespace scrivel::columnar
