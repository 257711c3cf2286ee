/*
 * Reads values back out of a packed bit stream, in batches or as a filter that yields the indices
 * of values in a range. A batch reads singly up to an index divisible by 8, then decodes blocks of
 * 32 through a function made for the width, and ends with single reads. The filter decodes a batch
 * into the caller's vector and overwrites it in place with the matching indices; widths above 32
 * are tested value by value. The instruction set is picked on first use and kept in one
 * process-wide atomic.
 */
#include "scrivel/bitpacker/bitpacker.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#include "scrivel/bitpacker/filter_avx2.h"
#include "scrivel/common/panic.h"

namespace scrivel::bitpacker {
namespace {

using ruvonex::base::load_le;

// Decodes 32 values of BITS bits starting on a byte boundary at `in`; the
// caller guarantees 4 * BITS + 8 readable bytes.
template <unsigned BITS>
void unpack32(const std::uint8_t* in, std::uint32_t* out) {
  constexpr std::uint64_t MASK = (1ull << BITS) - 1;
  for (unsigned i = 0; i < 32; ++i) {
    const unsigned bit = i * BITS;
    // With BITS = 5, value 3 starts at bit 15: load from byte 1, shift by 7, keep 5 bits. A shift
    // of at most 7 plus 32 bits stays within the 64 loaded, so one load is enough.
    out[i] = static_cast<std::uint32_t>((load_le<std::uint64_t>(in + bit / 8) >> (bit % 8)) & MASK);
  }
}

using Unpack32 = void (*)(const std::uint8_t*, std::uint32_t*);

// Expands to unpack32<1> up to unpack32<32>. Width 0 has no entry, so callers must deal with it
// before indexing.
template <std::size_t... W>
constexpr std::array<Unpack32, sizeof...(W)> make_unpackers(std::index_sequence<W...>) {
  return {&unpack32<W + 1>...};
}
// UNPACKERS[w - 1] decodes width w, 1..32.
constexpr auto UNPACKERS = make_unpackers(std::make_index_sequence<32>());

// Needs out <= from: the write position then never passes the read position, and no value is
// overwritten before it is tested. With values {5, 9, 7}, bounds 6..9 and id_offset 100, it leaves
// 101, 102 in front and returns 2.
std::size_t filter_scalar(std::uint32_t lo, std::uint32_t hi, std::uint32_t id_offset, std::span<std::uint32_t> values,
                          std::size_t from, std::size_t out) {
  for (std::size_t i = from; i < values.size(); ++i) {
    const std::uint32_t v = values[i];
    if (v >= lo && v <= hi) values[out++] = id_offset + static_cast<std::uint32_t>(i);
  }
  return out;
}

// 0: not chosen yet; otherwise 1 + the FilterImplPerInstructionSet value.
std::atomic<std::uint8_t> chosen_filter{0};

}  // namespace

// Widths are limited so that one 8-byte load covers a value: 56 bits at the largest shift, 7, end
// within 63 bits, and 64-bit values start on a byte.
std::uint8_t compute_num_bits(std::uint64_t max_value) {
  const auto bits = static_cast<std::uint8_t>(64 - std::countl_zero(max_value));
  return bits <= 56 ? bits : 64;
}

namespace {

std::uint8_t checked_width(std::uint8_t num_bits) {
  if (!(num_bits <= 7 * 8 || num_bits == 64)) common::panic("assertion failed: num_bits <= 7 * 8 || num_bits == 64");
  return num_bits;
}

}  // namespace

// num_bits_ is declared before mask_, so a bad width stops before the mask is computed. Width 64
// has its own case because shifting a 64-bit number by 64 is undefined.
BitUnpacker::BitUnpacker(std::uint8_t num_bits)
    : num_bits_(checked_width(num_bits)), mask_(num_bits == 64 ? ~0ull : (1ull << num_bits) - 1) {}

// get comes here when fewer than 8 bytes remain at the value's first byte. The rest is copied into
// a zeroed buffer, so the 8-byte load does not read past data.
std::uint64_t BitUnpacker::get_slow_path(std::uint64_t bit_addr, Bytes data) const {
  const std::uint64_t byte_addr = bit_addr >> 3;
  if (num_bits_ != 0 && (bit_addr + num_bits_ + 7) / 8 > data.size()) {
    common::panic("Requested index is out of bounds.");
  }
  // Reached only by width 0 over empty data, since any other width has passed the bounds check.
  if (byte_addr >= data.size()) return 0;
  std::uint8_t buf[8] = {};
  std::memcpy(buf, data.data() + byte_addr, std::min<std::uint64_t>(8, data.size() - byte_addr));
  return (load_le<std::uint64_t>(buf) >> (bit_addr & 7)) & mask_;
}

void BitUnpacker::get_batch_u32s(std::uint32_t start_index, Bytes data, std::span<std::uint32_t> output) const {
  const std::uint64_t count = output.size();
  if (num_bits_ > 32) common::panic("assertion failed: num_bits <= 32");
  // Checks the whole batch before anything is written, in 64 bits so that the sum cannot wrap.
  if (((start_index + count) * num_bits_ + 7) / 8 > data.size()) common::panic("Requested index is out of bounds.");
  if (num_bits_ == 0) {
    std::fill(output.begin(), output.end(), 0u);
    return;
  }
  // Values to read singly before the next index divisible by 8: 3 for start_index 13, and a full 8
  // when it is already divisible.
  const std::uint64_t head = 8 - start_index % 8;
  if (count < head + 32) {
    for (std::size_t i = 0; i < count; ++i) output[i] = static_cast<std::uint32_t>(get(start_index + static_cast<std::uint32_t>(i), data));
    return;
  }
  std::size_t i = 0;
  for (; i < head; ++i) output[i] = static_cast<std::uint32_t>(get(start_index + static_cast<std::uint32_t>(i), data));
  const Unpack32 unpack = UNPACKERS[num_bits_ - 1];
  // Index start_index + i is a multiple of 8, so its bits start on a byte.
  while (i + 32 <= count) {
    const std::uint64_t byte_addr = (start_index + i) * num_bits_ / 8;
    // The unpacker may load up to 8 bytes beyond its block, so blocks near the end of data are
    // left to the single reads below.
    if (byte_addr + 4 * num_bits_ + 8 > data.size()) break;
    unpack(data.data() + byte_addr, output.data() + i);
    i += 32;
  }
  for (; i < count; ++i) output[i] = static_cast<std::uint32_t>(get(start_index + static_cast<std::uint32_t>(i), data));
}

void BitUnpacker::get_ids_for_value_range(ValueRange value_range, IdRange id_range, Bytes data,
                                          std::vector<std::uint32_t>* positions) const {
  positions->clear();
  if (id_range.end <= id_range.start) return;
  if (num_bits_ > 32) {
    if (value_range.start > value_range.end) return;
    // Branch-free: every id is written, and kept by advancing past it.
    positions->resize(id_range.end - id_range.start);
    std::uint32_t* out = positions->data();
    std::size_t kept = 0;
    // One unsigned comparison tests both bounds. For 10..20 the width is 10: value 15 gives 5 and
    // is kept, while 9 wraps round to a huge number and is dropped.
    const std::uint64_t width = value_range.end - value_range.start;
    for (std::uint32_t id = id_range.start; id < id_range.end; ++id) {
      out[kept] = id;
      kept += get(id, data) - value_range.start <= width;
    }
    positions->resize(kept);
    return;
  }
  // Values here have at most 32 bits, so a range starting above that matches nothing, and a higher
  // end can be cut to the 32-bit maximum.
  if (value_range.start > 0xFFFFFFFFull || value_range.start > value_range.end) return;
  const auto hi = static_cast<std::uint32_t>(std::min<std::uint64_t>(value_range.end, 0xFFFFFFFFull));
  // Check before the ids size an allocation.
  if ((static_cast<std::uint64_t>(id_range.end) * num_bits_ + 7) / 8 > data.size()) {
    common::panic("Requested index is out of bounds.");
  }
  positions->resize(id_range.end - id_range.start);
  get_batch_u32s(id_range.start, data, *positions);
  const std::size_t kept = filter_vec_in_place(best_filter_impl(), static_cast<std::uint32_t>(value_range.start), hi,
                                               id_range.start, *positions);
  positions->resize(kept);
}

// Threads racing on the first call may each run the detection, but they store the same value and
// publish no other data, so relaxed order is enough.
FilterImplPerInstructionSet best_filter_impl() {
  std::uint8_t chosen = chosen_filter.load(std::memory_order_relaxed);
  if (chosen == 0) {
    const auto impl = __builtin_cpu_supports("avx2") ? FilterImplPerInstructionSet::AVX2 : FilterImplPerInstructionSet::Scalar;
    chosen = static_cast<std::uint8_t>(1 + static_cast<std::uint8_t>(impl));
    chosen_filter.store(chosen, std::memory_order_relaxed);
  }
  return static_cast<FilterImplPerInstructionSet>(chosen - 1);
}

std::size_t filter_vec_in_place(FilterImplPerInstructionSet impl, std::uint32_t lo, std::uint32_t hi,
                                std::uint32_t id_offset, std::span<std::uint32_t> values) {
  if (impl == FilterImplPerInstructionSet::AVX2) {
    const std::size_t out = filter_vec_avx2(lo, hi, id_offset, values);
    // The vector code handles whole groups of 8. For 20 values the scalar filter takes over at 16
    // and goes on writing at out, which keeps the ids in order.
    return filter_scalar(lo, hi, id_offset, values, values.size() / 8 * 8, out);
  }
  return filter_scalar(lo, hi, id_offset, values, 0, 0);
}

}  // namespace scrivel::bitpacker
