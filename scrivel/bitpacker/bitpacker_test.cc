/*
 * Tests the packer and unpacker against fixed byte layouts, against each other and against a plain
 * scan. Most cases pack seeded random values with one helper, then read them back singly, in
 * batches or through the range filter, over many widths and start positions. Others cover a sink
 * that fails once, widths and indices that must stop, and agreement of the two filter
 * implementations.
 */
#include "scrivel/bitpacker/bitpacker.h"

#include <gtest/gtest.h>

#include <random>

#include "scrivel/common/panic.h"

namespace scrivel::bitpacker::bitpacker_test {
namespace {

using ByteVec = std::vector<std::uint8_t>;
using common::Panic;

// Width 64 is separate because a shift by 64 is undefined; width 0 gives 0.
std::uint64_t max_of(unsigned bits) { return bits == 64 ? ~0ull : (1ull << bits) - 1; }

// Also checks the packed size, so each test that packs through here covers the rounding up to
// whole bytes.
ByteVec pack(const std::vector<std::uint64_t>& values, std::uint8_t bits) {
  ByteVec out;
  BitPacker packer;
  for (const std::uint64_t v : values) packer.write(v, bits, out);
  packer.close(out);
  EXPECT_EQ(out.size(), (values.size() * bits + 7) / 8);
  return out;
}

std::vector<std::uint64_t> random_values(std::size_t n, unsigned bits, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> values(n);
  for (auto& v : values) v = rng() & max_of(bits);
  // Forces the largest value in last, so that the width's top bit is set at least once, right at
  // the end of the data.
  if (n > 0) values.back() = max_of(bits);
  return values;
}

TEST(BitPacker, GoldenLayouts) {
  // The first value takes the lowest bits: 1 + (2 << 2) + (3 << 4) = 57, which is 0x39.
  EXPECT_EQ(pack({1, 2, 3}, 2), (ByteVec{0x39}));
  ByteVec through_pointer;
  BitPacker packer;
  packer.write(5, 3, &through_pointer);
  packer.close(&through_pointer);
  EXPECT_EQ(through_pointer, ByteVec{5});
  EXPECT_EQ(pack({0, 0, 0}, 0), ByteVec{});
  // Width 0 stores no bytes, so any index reads as 0 even from empty data.
  EXPECT_EQ(BitUnpacker(0).get(12345, ByteVec{}), 0u);
  EXPECT_EQ(pack({0x1FF, 0}, 9), (ByteVec{0xFF, 0x01, 0x00}));
  // Nine 7-bit values are 63 bits and stay in the packer's buffer until close. The tenth brings 70
  // bits, so write sends out a full 8-byte word and close adds the ninth byte.
  EXPECT_EQ(pack(random_values(9, 7, 1), 7).size(), 8u);
  EXPECT_EQ(pack(random_values(10, 7, 1), 7).size(), 9u);
}

// Throws on the first write, then appends.
struct FlakySink {
  ByteVec bytes;
  bool failed_once = false;
  void write_all(common::Bytes b) {
    // Throws before storing anything, so the failed word leaves no bytes behind and the retry must
    // deliver all of it.
    if (!failed_once) {
      failed_once = true;
      throw common::IoError(common::IoErrorKind::Other, "disk full");
    }
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
};

// At 13 bits the fifth value is the first to fill a word (65 bits), so the failure falls there.
// Had the packer changed its state before the sink threw, the retry would pack that value twice
// and the bytes would differ.
TEST(BitPacker, FailedWriteKeepsState) {
  const auto values = random_values(20, 13, 2);
  FlakySink sink;
  BitPacker packer;
  for (const std::uint64_t v : values) {
    try {
      packer.write(v, 13, sink);
    } catch (const common::IoError&) {
      packer.write(v, 13, sink);  // the retry sees the state from before the failure
    }
  }
  packer.close(sink);
  EXPECT_EQ(sink.bytes, pack(values, 13));
}

TEST(BitPacker, ComputeNumBits) {
  const std::pair<std::uint64_t, unsigned> cases[] = {
      {0, 0}, {1, 1}, {255, 8}, {256, 9}, {(1ull << 56) - 1, 56}, {1ull << 56, 64}, {~0ull, 64}};
  for (const auto& [value, bits] : cases) EXPECT_EQ(compute_num_bits(value), bits) << value;
}

TEST(BitPacker, EveryWidthRoundTripsThroughGet) {
  for (unsigned bits = 0; bits <= 64; ++bits) {
    if (bits > 56 && bits < 64) continue;
    // The last values of each size lie within 8 bytes of the end and take the slow path of get;
    // the longer sizes also use its direct load.
    for (const std::size_t n : {1u, 7u, 9u, 10u, 64u, 131u}) {
      const auto values = random_values(n, bits, bits * 1000 + n);
      const ByteVec data = pack(values, static_cast<std::uint8_t>(bits));
      const BitUnpacker unpacker(static_cast<std::uint8_t>(bits));
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(unpacker.get(static_cast<std::uint32_t>(i), data), values[i]) << bits << " bits, index " << i;
      }
    }
  }
}

TEST(BitPacker, BadWidthsAndIndicesStop) {
  for (const std::uint8_t bits : {57, 63, 65}) {
    try {
      BitUnpacker unpacker(bits);
      ADD_FAILURE() << int(bits);
    } catch (const Panic& e) {
      EXPECT_STREQ(e.what(), "assertion failed: num_bits <= 7 * 8 || num_bits == 64");
    }
  }
  const ByteVec data = pack({1, 2, 3}, 5);  // 2 bytes
  const BitUnpacker unpacker(5);
  EXPECT_EQ(unpacker.get(2, data), 3u);
  // Value 3 would take bits 15 to 19. Its first bit is still inside the 2 bytes, so checking only
  // the starting byte would let it through.
  EXPECT_THROW(unpacker.get(3, data), Panic);
  EXPECT_THROW(unpacker.get(1000, data), Panic);
  std::vector<std::uint32_t> out(3);
  EXPECT_THROW(unpacker.get_batch_u32s(1, data, out), Panic);
  std::vector<std::uint32_t> ids;
  // Decoding this range would need about 16 GB of ids, so the bounds check has to stop it before
  // the vector is resized.
  EXPECT_THROW(unpacker.get_ids_for_value_range({0, 10}, {0, 0xFFFFFFF0u}, data, &ids), Panic);
}

TEST(BitPacker, BatchesMatchGet) {
  for (unsigned bits = 0; bits <= 32; ++bits) {
    const auto values = random_values(300, bits, bits);
    const ByteVec data = pack(values, static_cast<std::uint8_t>(bits));
    const BitUnpacker unpacker(static_cast<std::uint8_t>(bits));
    for (const std::uint32_t start : {0u, 1u, 7u, 8u, 13u}) {
      // With an aligned start, 8 values are read singly first, so 39, 40 and 41 lie around the
      // smallest batch that can use a 32-value block. 287 from start 13 ends on the last value,
      // where the unpacker must stop short of the data's end.
      for (const std::size_t count : {0u, 5u, 39u, 40u, 41u, 100u, 287u}) {
        if (start + count > values.size()) continue;
        std::vector<std::uint32_t> out(count);
        unpacker.get_batch_u32s(start, data, out);
        for (std::size_t i = 0; i < count; ++i) {
          ASSERT_EQ(out[i], values[start + i]) << bits << " bits, start " << start << ", i " << i;
        }
      }
    }
  }
}

// The reference result: a plain scan over the unpacked values, with both value bounds inclusive
// and the end id exclusive.
std::vector<std::uint32_t> expected_ids(const std::vector<std::uint64_t>& values, ValueRange vr, IdRange ir) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = ir.start; id < ir.end; ++id) {
    if (values[id] >= vr.start && values[id] <= vr.end) ids.push_back(id);
  }
  return ids;
}

TEST(BitPacker, RangeFilterEqualsNaiveScan) {
  for (unsigned bits : {0u, 1u, 3u, 8u, 17u, 31u, 32u, 33u, 56u, 64u}) {
    const auto values = random_values(200, bits, 99 + bits);
    const ByteVec data = pack(values, static_cast<std::uint8_t>(bits));
    const BitUnpacker unpacker(static_cast<std::uint8_t>(bits));
    const std::uint64_t top = max_of(bits);
    // Ranges from 1 << 32 on match nothing at widths up to 32, and an end of ~0 has to be cut to
    // 32 bits there. {5, 4} is reversed and must give no ids.
    const ValueRange ranges[] = {{0, top}, {0, 0}, {top, top}, {top / 3, top / 2}, {1ull << 32, ~0ull},
                                 {0, 0xFFFFFFFFull}, {0xFFFFFFFFull, ~0ull}, {5, 4}};
    const IdRange id_ranges[] = {{0, 200}, {0, 0}, {17, 17}, {3, 150}, {192, 200}, {1, 2}};
    for (const ValueRange vr : ranges) {
      for (const IdRange ir : id_ranges) {
        // Starts with stale ids to show that they are replaced, also when nothing matches.
        std::vector<std::uint32_t> ids = {7, 7, 7};
        unpacker.get_ids_for_value_range(vr, ir, data, &ids);
        ASSERT_EQ(ids, expected_ids(values, vr, ir)) << bits << " bits, values " << vr.start << ".." << vr.end;
      }
    }
  }
}

TEST(BitPacker, VectorAndScalarFiltersAgree) {
  // The AVX2 filter is called directly below and would hit an illegal instruction on a processor
  // without it.
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this machine";
  EXPECT_EQ(best_filter_impl(), FilterImplPerInstructionSet::AVX2);
  std::mt19937 rng(5);
  // AVX2 compares 32-bit integers as signed only, so values on both sides of 0x80000000 show
  // whether the unsigned order is kept. Bounds come from the same list, which includes equal and
  // reversed pairs.
  const std::uint32_t edges[] = {0, 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  // Covers every remainder modulo 8, so the scalar tail runs with 0 to 7 values, also after
  // several full groups.
  for (std::size_t count = 0; count <= 40; ++count) {
    std::vector<std::uint32_t> values(count);
    for (auto& v : values) v = rng() % 3 == 0 ? edges[rng() % std::size(edges)] : rng();
    for (const std::uint32_t lo : edges) {
      for (const std::uint32_t hi : edges) {
        auto scalar = values;
        auto vector = values;
        const std::size_t a = filter_vec_in_place(FilterImplPerInstructionSet::Scalar, lo, hi, 1000, scalar);
        const std::size_t b = filter_vec_in_place(FilterImplPerInstructionSet::AVX2, lo, hi, 1000, vector);
        ASSERT_EQ(a, b) << count << " values, " << lo << ".." << hi;
        // Only the kept ids are compared; what the two filters leave behind them may differ.
        ASSERT_TRUE(std::equal(scalar.begin(), scalar.begin() + static_cast<std::ptrdiff_t>(a), vector.begin()));
      }
    }
  }
}

}  // namespace
}  // namespace scrivel::bitpacker::bitpacker_test
