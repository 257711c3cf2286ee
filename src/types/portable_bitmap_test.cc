#include "src/types/portable_bitmap.h"

#include <gtest/gtest.h>

#include <random>

namespace ruvonex::types::portable_bitmap_test {
namespace {

using Bitmap = RoaringBitmap;

std::vector<Bitmap> samples() {
  std::vector<Bitmap> out;
  out.emplace_back();
  Bitmap small;
  small.add(1);
  small.add(70000);
  out.push_back(small);
  Bitmap dense;  // a bitset container
  for (std::uint32_t i = 0; i < 6000; ++i) dense.add(i * 3);
  out.push_back(dense);
  Bitmap runs;  // run containers
  runs.addRange(100, 5000);
  runs.addRange(1 << 20, (1 << 20) + 300);
  runs.runOptimize();
  out.push_back(runs);
  Bitmap many;  // enough containers for the offset table of the run format
  for (std::uint32_t k = 0; k < 6; ++k) many.addRange(k << 16, (k << 16) + 10);
  many.runOptimize();
  out.push_back(many);
  return out;
}

TEST(PortableBitmap, RoundTripsAndEmptyIsEightBytes) {
  EXPECT_EQ(portable_bitmap_bytes(Bitmap()).size(), 8u);
  for (const auto& b : samples()) {
    auto bytes = portable_bitmap_bytes(b);
    auto back = decode_portable_bitmap(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == b);
    bytes.push_back(0xAB);  // trailing bytes are not part of the bitmap
    EXPECT_TRUE(decode_portable_bitmap(bytes).has_value());
  }
}

TEST(PortableBitmap, RefusesMalformedSerializations) {
  using Bytes = std::vector<std::uint8_t>;
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"bad cookie", {1, 2, 3, 4, 0, 0, 0, 0}},
      {"container count too large", {0x3A, 0x30, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}},
      // Two array containers with keys 5 then 5.
      {"repeated key", {0x3A, 0x30, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0, 24, 0, 0, 0, 26, 0, 0, 0, 1, 0, 2, 0}},
      // One array container holding 7, 3.
      {"unsorted array", {0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 16, 0, 0, 0, 7, 0, 3, 0}},
      // Run format, one run container with runs [10, 20] and [15, 16].
      {"overlapping runs", {0x3B, 0x30, 0, 0, 1, 0, 0, 0, 2, 0, 10, 0, 10, 0, 15, 0, 1, 0}},
      {"run past 65535", {0x3B, 0x30, 0, 0, 1, 0, 0, 0, 1, 0, 0xFF, 0xFF, 1, 0}},
      {"run container without runs", {0x3B, 0x30, 0, 0, 1, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_portable_bitmap(c.bytes).has_value()) << c.name;

  // A bitset container whose stated cardinality disagrees with its bits.
  Bitmap dense;
  for (std::uint32_t i = 0; i < 6000; ++i) dense.add(i * 3);
  auto bytes = portable_bitmap_bytes(dense);
  bytes[bytes.size() - 1] ^= 0x80;
  EXPECT_FALSE(decode_portable_bitmap(bytes).has_value());
}

TEST(PortableBitmap, TruncatedAndFlippedInputNeverCrashes) {
  std::mt19937 rng(7);
  for (const auto& b : samples()) {
    const auto bytes = portable_bitmap_bytes(b);
    for (std::size_t len = 0; len < bytes.size(); ++len) {
      EXPECT_FALSE(decode_portable_bitmap({bytes.data(), len}).has_value()) << len;
    }
    for (int round = 0; round < 300; ++round) {
      auto flipped = bytes;
      flipped[rng() % flipped.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      if (auto decoded = decode_portable_bitmap(flipped)) {
        // Whatever decodes is a usable bitmap.
        EXPECT_EQ(bitmap_to_vector(*decoded).size(), decoded->cardinality());
      }
    }
  }
}

}  // namespace
}  // namespace ruvonex::types::portable_bitmap_test
