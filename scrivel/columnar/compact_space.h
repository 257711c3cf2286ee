// Compact space: 128-bit values (IPv6 addresses) stored as dense 32-bit
// codes. The distinct values are covered by ascending ranges laid end to end
// on the codes 1 .. amplitude; large empty stretches ("blanks") between values
// are cut out when that saves more packed bits than the ranges cost. Codes
// keep the value order, so value ranges become code ranges.
//
// u128 column values:
//   VInt num_vals | codec byte 1 | codes, num_bits each |
//   footer: u64 0 | VIntU128 min | VIntU128 max | VIntU128 num_vals |
//           u8 num_bits | VInt range count | per range VIntU128(start -
//           previous end), VIntU128(end - start) |
//   u32 footer length (from the reserved u64 on)
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "scrivel/bitpacker/bitpacker.h"
#include "scrivel/columnar/column_values.h"
#include "scrivel/common/shared_bytes.h"
#include "scrivel/common/vint.h"

namespace scrivel::columnar {

inline constexpr u128 U128_MAX = ~static_cast<u128>(0);
inline constexpr std::uint64_t COST_PER_BLANK_IN_BITS = 36;

struct RangeMapping {
  u128 start = 0;  // inclusive value range
  u128 end = 0;
  std::uint32_t compact_start = 0;  // code of `start`
  std::uint32_t compact_end() const { return compact_start + static_cast<std::uint32_t>(end - start); }
};

// Where a value falls: its code, or the index of the first range above it.
struct CompactHit {
  bool found = false;
  std::uint32_t value = 0;  // the code, or the range index of a miss
};

class CompactSpace {
 public:
  CompactSpace() = default;
  explicit CompactSpace(std::vector<RangeMapping> ranges) : ranges_mapping_(std::move(ranges)) {}
  CompactHit u128_to_compact(u128 value) const;
  // A code below the first range reads as the first range's start.
  u128 compact_to_u128(std::uint32_t code) const;
  std::uint32_t amplitude_compact_space() const { return ranges_mapping_.empty() ? 0 : ranges_mapping_.back().compact_end(); }
  const std::vector<RangeMapping>& ranges() const { return ranges_mapping_; }
  void serialize(std::vector<std::uint8_t>* out) const;
  // Reads the range count and ranges; InvalidData for a count the bytes
  // cannot hold or ranges that overflow the value or code space.
  static CompactSpace deserialize(common::SharedBytes* bytes);

 private:
  std::vector<RangeMapping> ranges_mapping_;  // ascending, disjoint
};

// The space for the distinct `values` (ascending) of a column of `total` values.
CompactSpace get_compact_space(const std::set<u128>& values, std::uint32_t total);

// Accepted blanks -> the covered ranges, numbered from code 1.
class CompactSpaceBuilder {
 public:
  void add_blank(u128 start, u128 end) { blanks_.push_back({start, end}); }
  bool is_empty() const { return blanks_.empty(); }
  CompactSpace finish() &&;

 private:
  std::vector<std::pair<u128, u128>> blanks_;  // inclusive
};

struct IPCodecParams {
  CompactSpace compact_space;
  u128 min_value = 0;
  u128 max_value = 0;
  std::uint32_t num_vals = 0;
  std::uint8_t num_bits = 0;
};

// Appends the u128 column values of `source` (iterated twice: training, then
// writing). `source.for_each(visit)` yields u128 values in row order.
template <typename Source>
void serialize_u128_column_values(const Source& source, std::vector<std::uint8_t>* out);

class CompactSpaceDecompressor {
 public:
  // Reads the bytes after the header. Throws IoError for damaged footers.
  static CompactSpaceDecompressor open(common::SharedBytes bytes);

  std::uint32_t get_code(std::uint32_t row) const {
    return static_cast<std::uint32_t>(bit_unpacker_.get(row, data_.as_slice()));
  }
  u128 get_val(std::uint32_t row) const { return params_.compact_space.compact_to_u128(get_code(row)); }
  void get_row_ids_for_value_range(ValueRange<u128> range, RowRange rows, std::vector<std::uint32_t>* positions) const;
  u128 min_value() const { return params_.min_value; }
  u128 max_value() const { return params_.max_value; }
  std::uint32_t num_vals() const { return params_.num_vals; }
  const IPCodecParams& params() const { return params_; }

 private:
  CompactSpaceDecompressor(common::SharedBytes data, IPCodecParams params)
      : data_(std::move(data)), params_(std::move(params)), bit_unpacker_(params_.num_bits) {}
  common::SharedBytes data_;  // the packed codes
  IPCodecParams params_;
  bitpacker::BitUnpacker bit_unpacker_;
};

// The codes of a compact-space column as u64 values.
class CompactSpaceU64Accessor final : public ColumnValues<std::uint64_t> {
 public:
  explicit CompactSpaceU64Accessor(CompactSpaceDecompressor decompressor) : decompressor_(std::move(decompressor)) {}
  std::uint64_t get_val(std::uint32_t row) const override { return decompressor_.get_code(row); }
  void get_row_ids_for_value_range(ValueRange<std::uint64_t> range, RowRange rows,
                                   std::vector<std::uint32_t>* positions) const override;
  std::uint64_t min_value() const override;
  std::uint64_t max_value() const override;
  std::uint32_t num_vals() const override { return decompressor_.num_vals(); }

 private:
  CompactSpaceDecompressor decompressor_;
};

// Reads the header (VInt num_vals, codec byte 1) and opens the rest.
CompactSpaceDecompressor open_u128_column_values(common::SharedBytes bytes);

// ---- template implementation ----

void write_u128_footer(const IPCodecParams& params, std::vector<std::uint8_t>* out);
IPCodecParams train_compact_space(const std::set<u128>& values, std::uint32_t total);

template <typename Source>
void serialize_u128_column_values(const Source& source, std::vector<std::uint8_t>* out) {
  std::set<u128> distinct;
  std::uint32_t total = 0;
  source.for_each([&](u128 v) {
    distinct.insert(v);
    ++total;
  });
  const IPCodecParams params = train_compact_space(distinct, total);
  common::VInt::serialize_into_vec(total, out);
  out->push_back(1);
  bitpacker::BitPacker packer;
  source.for_each([&](u128 v) {
    const CompactHit hit = params.compact_space.u128_to_compact(v);
    if (!hit.found) {
      throw common::IoError(common::IoErrorKind::InvalidData, "Could not convert value to compact_space. This is a bug.");
    }
    packer.write(hit.value, params.num_bits, *out);
  });
  packer.close(*out);
  write_u128_footer(params, out);
}

}  // namespace scrivel::columnar
