// Statistics of a u64 column (minimum, maximum, gcd of the steps, count), the
// exact gcd divider, and the fitted line of the linear codecs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "scrivel/common/io.h"
#include "scrivel/common/shared_bytes.h"

namespace scrivel::columnar {

// Every value is min_value + k * gcd; gcd is 1 for no values or all equal.
struct ColumnStats {
  std::uint64_t gcd = 1;
  std::uint64_t min_value = 0;
  std::uint64_t max_value = 0;
  std::uint32_t num_rows = 0;

  std::uint64_t amplitude() const { return (max_value - min_value) / gcd; }
  // VInt min, VInt gcd, VInt amplitude, VInt num_rows.
  void serialize(std::vector<std::uint8_t>* out) const;
  // Consumes the header from the front of `bytes`. A gcd of 0 throws
  // InvalidData "GCD of 0 is forbidden"; a cut VInt the VInt error.
  static ColumnStats deserialize(common::SharedBytes* bytes);
  std::size_t num_bytes() const;
  friend bool operator==(const ColumnStats&, const ColumnStats&) = default;
};

// Division by a fixed non-zero divisor without a divide instruction: a shift
// for powers of two, else a multiply-high by floor((2^128 - 1) / d) and one
// correction step. Equal to n / d for every n.
class DividerU64 {
 public:
  explicit DividerU64(std::uint64_t divisor);
  std::uint64_t divide(std::uint64_t n) const {
    if (shift_ >= 0) return n >> shift_;
    const std::uint64_t lo = static_cast<std::uint64_t>(magic_);
    const std::uint64_t hi = static_cast<std::uint64_t>(magic_ >> 64);
    const unsigned __int128 high = static_cast<unsigned __int128>(n) * hi +
                                   ((static_cast<unsigned __int128>(n) * lo) >> 64);
    std::uint64_t q = static_cast<std::uint64_t>(high >> 64);
    if (static_cast<unsigned __int128>(q + 1) * divisor_ <= n) ++q;
    return q;
  }
  std::uint64_t divisor() const { return divisor_; }

 private:
  std::uint64_t divisor_;
  int shift_;                 // log2 of a power-of-two divisor, else -1
  unsigned __int128 magic_;  // floor((2^128 - 1) / divisor)
};

class StatsCollector {
 public:
  void collect(std::uint64_t value);
  ColumnStats stats() const;

 private:
  std::optional<std::pair<std::uint64_t, std::uint64_t>> min_max_opt_;
  std::uint32_t num_rows_ = 0;
  std::optional<std::pair<std::uint64_t, DividerU64>> increment_gcd_opt_;  // absent until a value differs
  std::optional<std::uint64_t> first_value_opt_;
};

// y = intercept + (slope * x) >> 32, slope a signed 32.32 fixed-point number.
struct Line {
  std::uint64_t slope = 0;
  std::uint64_t intercept = 0;

  std::uint64_t eval(std::uint32_t x) const {
    const auto linear = static_cast<std::int64_t>(slope * x) >> 32;
    return intercept + static_cast<std::uint64_t>(linear);
  }
  // Through the first and last value, shifted down so that no residual
  // y - eval(i) is negative. `values` is not empty.
  static Line train(std::span<const std::uint64_t> values);
  void serialize(std::vector<std::uint8_t>* out) const;
  static Line deserialize(common::SharedBytes* bytes);
  friend bool operator==(const Line&, const Line&) = default;
};

// Bytes of the VInt of a value.
std::size_t vint_num_bytes(std::uint64_t value);

}  // namespace scrivel::columnar
