/*
 * Replaces 128-bit values by small ordered codes and reads them back. Training cuts the largest
 * gaps between distinct values, numbers the remaining ranges from 1 and takes the packing width
 * from the highest code. The footer stores the bounds, the width and the ranges, and opening reads
 * and checks them before lookups run. Queries turn a value range into a code range and leave the
 * row scan to the bit unpacker.
 */
#include "scrivel/columnar/compact_space.h"

#include <algorithm>
#include <queue>
#include <string>

#include "scrivel/common/panic.h"
#include "src/base/endian.h"

namespace scrivel::columnar {

using common::IoError;
using common::IoErrorKind;
using common::VInt;
using common::VIntU128;

namespace {

// Position of the highest set bit counted from 1: 0 gives 0, 3 gives 2 and 1001 gives 10.
unsigned bits_needed(u128 v) {
  const auto hi = static_cast<std::uint64_t>(v >> 64);
  if (hi != 0) return 128 - static_cast<unsigned>(std::countl_zero(hi));
  return 64 - static_cast<unsigned>(std::countl_zero(static_cast<std::uint64_t>(v)));
}

}  // namespace

CompactHit CompactSpace::u128_to_compact(u128 value) const {
  // First range whose start is above the value.
  const auto above = std::upper_bound(ranges_mapping_.begin(), ranges_mapping_.end(), value,
                                      [](u128 v, const RangeMapping& r) { return v < r.start; });
  const auto p = static_cast<std::uint32_t>(above - ranges_mapping_.begin());
  // Ranges ascend and are disjoint, so the one just before the first range above the value is the
  // single candidate. With ranges 0..0 and 1000..1000, 1000 gives p = 2 and code 2, while 500
  // gives p = 1, lies past the end of 0..0 and misses with index 1.
  if (p > 0) {
    const RangeMapping& r = ranges_mapping_[p - 1];
    if (value <= r.end) return {true, r.compact_start + static_cast<std::uint32_t>(value - r.start)};
  }
  return {false, p};
}

u128 CompactSpace::compact_to_u128(std::uint32_t code) const {
  if (ranges_mapping_.empty()) return 0;
  auto above = std::upper_bound(ranges_mapping_.begin(), ranges_mapping_.end(), code,
                                [](std::uint32_t c, const RangeMapping& r) { return c < r.compact_start; });
  if (above == ranges_mapping_.begin()) return ranges_mapping_.front().start;
  const RangeMapping& r = *(above - 1);
  return r.start + (code - r.compact_start);
}

void CompactSpace::serialize(std::vector<std::uint8_t>* out) const {
  VInt::serialize_into_vec(ranges_mapping_.size(), out);
  // Each start is stored as its distance from the previous end, the first from 0. Ranges 0..0 and
  // 1000..1000 are written as 0, 0, 1000, 0.
  u128 prev_end = 0;
  for (const RangeMapping& r : ranges_mapping_) {
    common::serialize_vint_u128(r.start - prev_end, out);
    common::serialize_vint_u128(r.end - r.start, out);
    prev_end = r.end;
  }
}

CompactSpace CompactSpace::deserialize(common::SharedBytes* bytes) {
  const std::uint64_t count = VInt::deserialize_u64(*bytes);
  if (count * 2 > bytes->len()) throw IoError::invalid_data(std::to_string(count) + " ranges cannot fit in the compact space footer");
  std::vector<RangeMapping> ranges;
  ranges.reserve(count);
  u128 prev_end = 0;
  std::uint64_t next_code = 1;
  for (std::uint64_t i = 0; i < count; ++i) {
    const u128 delta = VIntU128::deserialize(*bytes).value;
    const u128 len = VIntU128::deserialize(*bytes).value;
    const u128 start = prev_end + delta;
    const u128 end = start + len;
    // u128 sums wrap silently, so a sum below its operand marks an overflow. len is bounded before
    // it is cast to 64 bits, and next_code + len, the last code of the range, must fit in 32 bits.
    if (start < prev_end || end < start || len >= 0xFFFFFFFFull || next_code + static_cast<std::uint64_t>(len) > 0xFFFFFFFFull) {
      throw IoError::invalid_data("compact space ranges overflow");
    }
    ranges.push_back(RangeMapping{start, end, static_cast<std::uint32_t>(next_code)});
    next_code += static_cast<std::uint64_t>(len) + 1;
    prev_end = end;
  }
  return CompactSpace(std::move(ranges));
}

// Returns the complement of the blanks: what lies before, between and after them becomes a range.
// Blanks must not touch, since the range between two adjacent ones would be empty.
CompactSpace CompactSpaceBuilder::finish() && {
  std::sort(blanks_.begin(), blanks_.end());
  std::vector<std::pair<u128, u128>> covered;
  if (!blanks_.empty()) {
    if (blanks_.front().first != 0) covered.emplace_back(0, blanks_.front().first - 1);
    for (std::size_t i = 1; i < blanks_.size(); ++i) {
      const u128 prev_end = blanks_[i - 1].second;
      if (prev_end == U128_MAX || prev_end + 1 >= blanks_[i].first) common::panic("overlapping or adjacent ranges detected");
      covered.emplace_back(prev_end + 1, blanks_[i].first - 1);
    }
    if (blanks_.back().second != U128_MAX) covered.emplace_back(blanks_.back().second + 1, U128_MAX);
  }
  // Without blanks, as for a column with no values, the range 0..0 is used so that a maximum of 0
  // still has a code.
  if (covered.empty()) covered.emplace_back(0, 0);
  std::vector<RangeMapping> ranges;
  std::uint32_t code = 1;
  for (const auto& [start, end] : covered) {
    ranges.push_back(RangeMapping{start, end, code});
    code += static_cast<std::uint32_t>(end - start + 1);
  }
  return CompactSpace(std::move(ranges));
}

// Greedy search over the gaps, largest first. Gaps are staged until together they lower the bit
// width, and a stage is accepted as a whole. The stretches below the minimum and above the maximum
// are cut without a cost check.
CompactSpace get_compact_space(const std::set<u128>& values, std::uint32_t total) {
  CompactSpaceBuilder builder;
  if (values.empty()) return std::move(builder).finish();
  struct Blank {
    u128 start;
    u128 end;
    u128 size() const { return end - start + 1; }
    bool operator<(const Blank& other) const { return size() < other.size(); }
  };
  std::priority_queue<Blank> candidates;
  for (auto it = values.begin(), next = std::next(it); next != values.end(); ++it, ++next) {
    // A candidate holds at least three missing values: 10 and 14 qualify, 10 and 13 do not.
    if (*next - *it >= 4) candidates.push(Blank{*it + 1, *next - 1});
  }
  const u128 min = *values.begin();
  const u128 max = *values.rbegin();
  // The span 0..U128_MAX has 2^128 values, which would wrap to 0, so it is capped.
  u128 amplitude = max - min == U128_MAX ? U128_MAX : max - min + 1;
  unsigned bits = bits_needed(amplitude);
  if (min > 0) builder.add_blank(0, min - 1);
  if (max < U128_MAX) builder.add_blank(max + 1, U128_MAX);

  std::vector<Blank> staged;
  u128 staged_sum = 0;
  while (!candidates.empty()) {
    const Blank blank = candidates.top();
    candidates.pop();
    staged.push_back(blank);
    staged_sum += blank.size();
    const u128 new_amplitude = amplitude - staged_sum;
    const unsigned new_bits = bits_needed(new_amplitude);
    if (new_bits == bits) continue;
    // Up to 32 bits, the staged blanks must save more packed bits than they cost. For 0 and 1000
    // the width falls from 10 to 2 bits: 5 values save 40 bits against 36 and the gap is cut, 4
    // values save 32 and it stays staged. Above 32 bits the cost is ignored, because codes have to
    // fit in 32.
    if (bits <= 32 && COST_PER_BLANK_IN_BITS * staged.size() >= static_cast<std::uint64_t>(bits - new_bits) * total) continue;
    amplitude = new_amplitude;
    bits = new_bits;
    for (const Blank& b : staged) builder.add_blank(b.start, b.end);
    staged.clear();
    staged_sum = 0;
  }
  if (bits > 32) common::panic("compact space amplitude needs more than 32 bits");
  if (builder.is_empty() && !staged.empty()) builder.add_blank(staged.front().start, staged.front().end);
  return std::move(builder).finish();
}

IPCodecParams train_compact_space(const std::set<u128>& values, std::uint32_t total) {
  IPCodecParams params;
  params.compact_space = get_compact_space(values, total);
  params.num_vals = total;
  if (!values.empty()) {
    params.min_value = *values.begin();
    params.max_value = *values.rbegin();
  }
  // The maximum ends the last range, so its code must equal the amplitude. No row gets a higher
  // code, which makes its width the packing width: code 3 needs 2 bits.
  const CompactHit max_hit = params.compact_space.u128_to_compact(params.max_value);
  if (!max_hit.found) common::panic("could not convert max value to compact space");
  if (max_hit.value != params.compact_space.amplitude_compact_space()) common::panic("compact space amplitude mismatch");
  params.num_bits = static_cast<std::uint8_t>(bits_needed(max_hit.value));
  return params;
}

void write_u128_footer(const IPCodecParams& params, std::vector<std::uint8_t>* out) {
  const std::size_t start = out->size();
  ruvonex::base::append_le(out, std::uint64_t{0});
  common::serialize_vint_u128(params.min_value, out);
  common::serialize_vint_u128(params.max_value, out);
  common::serialize_vint_u128(params.num_vals, out);
  out->push_back(params.num_bits);
  params.compact_space.serialize(out);
  ruvonex::base::append_le(out, static_cast<std::uint32_t>(out->size() - start));
}

CompactSpaceDecompressor CompactSpaceDecompressor::open(common::SharedBytes bytes) {
  const std::uint64_t len = bytes.len();
  if (len < 4) throw IoError::invalid_data("u128 column values of " + std::to_string(len) + " bytes");
  const std::uint32_t footer_len = ruvonex::base::load_le<std::uint32_t>(bytes.data() + len - 4);
  if (footer_len > len - 4) throw IoError::invalid_data("compact space footer of " + std::to_string(footer_len) + " bytes");
  if (footer_len < 8) throw common::unexpected_eof();
  // footer_len counts from the reserved u64, which is skipped here, and leaves out the four length
  // bytes at the end.
  common::SharedBytes footer = bytes.slice(len - 4 - footer_len + 8, len - 4);
  IPCodecParams params;
  params.min_value = VIntU128::deserialize(footer).value;
  params.max_value = VIntU128::deserialize(footer).value;
  const u128 num_vals = VIntU128::deserialize(footer).value;
  if (num_vals > 0xFFFFFFFFull) throw IoError::invalid_data("compact space column of more than 2^32 values");
  params.num_vals = static_cast<std::uint32_t>(num_vals);
  params.num_bits = footer.read_u8();
  if (params.num_bits > 32) throw IoError::invalid_data("compact space codes of " + std::to_string(params.num_bits) + " bits");
  params.compact_space = CompactSpace::deserialize(&footer);
  common::SharedBytes data = bytes.slice(0, len - 4 - footer_len);
  if ((static_cast<std::uint64_t>(params.num_vals) * params.num_bits + 7) / 8 > data.len()) {
    throw IoError::invalid_data("compact space codes beyond their bytes");
  }
  return CompactSpaceDecompressor(std::move(data), std::move(params));
}

void CompactSpaceDecompressor::get_row_ids_for_value_range(ValueRange<u128> range, RowRange rows,
                                                           std::vector<std::uint32_t>* positions) const {
  const CompactSpace& space = params_.compact_space;
  // Leaves positions untouched, while the other early returns clear it.
  if (range.end < range.start || space.ranges().empty()) return;
  const std::uint32_t end_row = std::min(rows.end, params_.num_vals);
  const CompactHit lo = space.u128_to_compact(range.start);
  const CompactHit hi = space.u128_to_compact(range.end);
  // Equal miss indexes mean that both ends lie in the same gap, so no row can match.
  if (!lo.found && !hi.found && lo.value == hi.value) {
    positions->clear();
    return;
  }
  // A lower end in a gap moves up to the next range, an upper end down to the previous one. With
  // ranges 0..0 and 1000..1000, the query 1..1000 becomes codes 2..2 and 0..999 becomes codes
  // 1..1.
  std::uint32_t c1;
  if (lo.found) {
    c1 = lo.value;
  } else if (lo.value < space.ranges().size()) {
    c1 = space.ranges()[lo.value].compact_start;
  } else {
    positions->clear();
    return;
  }
  std::uint32_t c2;
  if (hi.found) {
    c2 = hi.value;
  } else if (hi.value > 0) {
    c2 = space.ranges()[hi.value - 1].compact_end();
  } else {
    positions->clear();
    return;
  }
  bit_unpacker_.get_ids_for_value_range({c1, c2}, {rows.start, std::max(rows.start, end_row)}, data_.as_slice(), positions);
}

void CompactSpaceU64Accessor::get_row_ids_for_value_range(ValueRange<std::uint64_t> range, RowRange rows,
                                                          std::vector<std::uint32_t>* positions) const {
  const CompactSpace& space = decompressor_.params().compact_space;
  const std::uint64_t amplitude = space.amplitude_compact_space();
  // Codes start at 1, so 0 is raised to 1, and the cap at the amplitude makes the casts to 32 bits
  // lossless. The decompressor's query takes values, so the codes are turned into values here and
  // back into the same codes there.
  const std::uint64_t lo = std::max<std::uint64_t>(range.start, 1);
  const std::uint64_t hi = std::min(range.end, amplitude);
  if (lo > hi) {
    positions->clear();
    return;
  }
  decompressor_.get_row_ids_for_value_range(
      {space.compact_to_u128(static_cast<std::uint32_t>(lo)), space.compact_to_u128(static_cast<std::uint32_t>(hi))}, rows,
      positions);
}

std::uint64_t CompactSpaceU64Accessor::min_value() const {
  const CompactHit hit = decompressor_.params().compact_space.u128_to_compact(decompressor_.min_value());
  return hit.found ? hit.value : 0;
}

std::uint64_t CompactSpaceU64Accessor::max_value() const {
  const CompactHit hit = decompressor_.params().compact_space.u128_to_compact(decompressor_.max_value());
  return hit.found ? hit.value : 0;
}

CompactSpaceDecompressor open_u128_column_values(common::SharedBytes bytes) {
  // The count is read only to move past it; num_vals comes from the footer.
  VInt::deserialize_u64(bytes);
  const std::uint8_t code = bytes.read_u8();
  if (code != 1) throw IoError::invalid_data("Unknown code `" + std::to_string(code) + ".`");
  return CompactSpaceDecompressor::open(std::move(bytes));
}

}  // namespace scrivel::columnar
