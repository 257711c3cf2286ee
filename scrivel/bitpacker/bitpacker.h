// Fixed-width bit packing: values of num_bits bits each (0..56, or 64), back
// to back in one little-endian, least-significant-bit-first bit stream with no
// header or padding; n values take ceil(n * num_bits / 8) bytes. The owner
// stores num_bits and the count. Any value reads in constant time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "scrivel/common/io.h"
#include "src/base/endian.h"

namespace scrivel::bitpacker {

using common::Bytes;

// Significant bits of max_value (0 for 0, 9 for 256); above 56 it is 64.
std::uint8_t compute_num_bits(std::uint64_t max_value);

class BitPacker {
 public:
  // Appends one value, which must fit in num_bits (it is not masked). Output
  // is a sink of common/io.h (a byte vector, any ByteSink, or a pointer to one).
  // A failing sink leaves the packer as it was before the call.
  template <typename W>
  void write(std::uint64_t value, std::uint8_t num_bits, W&& out) {
    const unsigned total = mini_buffer_written_ + num_bits;
    const std::uint64_t merged = num_bits == 0 ? mini_buffer_ : mini_buffer_ | value << mini_buffer_written_;
    if (total < 64) {
      mini_buffer_ = merged;
      mini_buffer_written_ = static_cast<std::uint8_t>(total);
      return;
    }
    write_word(merged, out);
    // The bits of value that did not fit (none when exactly 64 were held).
    mini_buffer_ = total == 64 ? 0 : value >> (64 - mini_buffer_written_);
    mini_buffer_written_ = static_cast<std::uint8_t>(total - 64);
  }

  // Writes out the bits still held (whole bytes), then resets.
  template <typename W>
  void flush(W&& out) {
    if (mini_buffer_written_ == 0) return;
    std::uint8_t buf[8];
    ruvonex::base::store_le(buf, mini_buffer_);
    common::write_all_to(out, Bytes(buf, (mini_buffer_written_ + 7u) / 8u));
    mini_buffer_ = 0;
    mini_buffer_written_ = 0;
  }
  template <typename W>
  void close(W&& out) {
    flush(out);
  }

 private:
  template <typename W>
  static void write_word(std::uint64_t word, W& out) {
    std::uint8_t buf[8];
    ruvonex::base::store_le(buf, word);
    common::write_all_to(out, Bytes(buf, 8));
  }

  std::uint64_t mini_buffer_ = 0;       // bits not yet written
  std::uint8_t mini_buffer_written_ = 0;  // valid low bits of mini_buffer_, 0..63 between calls
};

// Inclusive bounds of a value range.
struct ValueRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
// Half-open [start, end) range of indices.
struct IdRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

class BitUnpacker {
 public:
  // Stops with "assertion failed: num_bits <= 7 * 8 || num_bits == 64" for
  // widths 57..63 and above 64.
  explicit BitUnpacker(std::uint8_t num_bits);

  std::uint8_t bit_width() const { return num_bits_; }

  // The value at `index`. An index whose bits are not all in `data` stops the
  // operation (Panic).
  std::uint64_t get(std::uint32_t index, Bytes data) const {
    const std::uint64_t bit_addr = static_cast<std::uint64_t>(index) * num_bits_;
    const std::uint64_t byte_addr = bit_addr >> 3;
    if (byte_addr + 8 <= data.size()) {
      return (ruvonex::base::load_le<std::uint64_t>(data.data() + byte_addr) >> (bit_addr & 7)) & mask_;
    }
    return get_slow_path(bit_addr, data);
  }

  // Fills `output` with the values from start_index on; widths up to 32. A
  // batch that does not fit in `data` stops with "Requested index is out of bounds.".
  void get_batch_u32s(std::uint32_t start_index, Bytes data, std::span<std::uint32_t> output) const;

  // Replaces `positions` with the indices in id_range whose values lie in
  // value_range, increasing.
  void get_ids_for_value_range(ValueRange value_range, IdRange id_range, Bytes data,
                               std::vector<std::uint32_t>* positions) const;

 private:
  std::uint64_t get_slow_path(std::uint64_t bit_addr, Bytes data) const;

  std::uint8_t num_bits_;
  std::uint64_t mask_;  // 2^num_bits - 1; all ones for 64
};

// The in-place range filter, per instruction set.
enum class FilterImplPerInstructionSet : std::uint8_t { AVX2 = 0, Scalar = 1 };

// AVX2 when the processor has it, else Scalar; chosen once per process.
FilterImplPerInstructionSet best_filter_impl();

// Keeps, in order at the front of `values`, id_offset + i for each i whose
// values[i] lies in [lo, hi]; returns how many were kept.
std::size_t filter_vec_in_place(FilterImplPerInstructionSet impl, std::uint32_t lo, std::uint32_t hi,
                                std::uint32_t id_offset, std::span<std::uint32_t> values);

}  // namespace scrivel::bitpacker
