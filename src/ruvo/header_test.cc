/*
 * Pins where the main header puts its fields by looking at single bytes, and what reading does
 * with unknown codes, a wrong magic or damaged data. The footer and manifest header tests build a
 * good value first and then alter a copy of its bytes or data, so a refusal comes from that one
 * change.
 */
#include "src/ruvo/header.h"

#include <gtest/gtest.h>

#include <cstring>

#include "src/base/crc32.h"
#include "src/ruvo/error.h"

namespace ruvonex::ruvo::header {
namespace {

TEST(RuvoHeader, LayoutAndRoundTrip) {
  RuvoHeader h;
  h.dimensions = 128;
  // Eight different bytes make the order visible: the lowest, 0x08, must land at byte 12 and the
  // highest, 0x01, at byte 19.
  h.count = 0x0102030405060708ull;
  h.quantization = QuantizationCode::Sq8;
  h.metric = types::Metric::InnerProduct;
  h.hnsw_m = 32;
  h.hnsw_ef_construction = 200;
  h.hnsw_ef_search = 50;
  const auto b = h.to_bytes();
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RUVO");
  EXPECT_EQ(b[4], 1);  // version 1.0
  EXPECT_EQ(b[6], 0);
  EXPECT_EQ(b[8], 128);
  EXPECT_EQ(b[12], 0x08);  // count is unaligned at 12
  EXPECT_EQ(b[19], 0x01);
  EXPECT_EQ(b[20], 1);
  EXPECT_EQ(b[21], 2);
  EXPECT_EQ(b[24], 32);
  EXPECT_EQ(b[28], 200);
  EXPECT_EQ(b[32], 50);
  const auto back = RuvoHeader::from_bytes(b);
  EXPECT_EQ(back.count, h.count);
  EXPECT_EQ(back.metric, types::Metric::InnerProduct);
  EXPECT_EQ(back.quantization, QuantizationCode::Sq8);
  EXPECT_EQ(back.hnsw_ef_search, 50u);
}

TEST(RuvoHeader, OutOfRangeCodesReadAsDefaultsAndMagicIsChecked) {
  auto b = RuvoHeader().to_bytes();
  b[20] = 9;
  b[21] = 7;
  const auto h = RuvoHeader::from_bytes(b);
  EXPECT_EQ(h.quantization, QuantizationCode::F32);
  EXPECT_EQ(h.metric, types::Metric::L2);
  b[0] = 'X';
  try {
    RuvoHeader::from_bytes(b);
    FAIL();
  } catch (const RuvoError& e) {
    EXPECT_EQ(e.message(), "Invalid magic bytes");
  }
}

TEST(RuvoFooter, VerifiesMagicAndCrcButNotVersion) {
  const auto f = RuvoFooter::create(4096, 4124);
  EXPECT_TRUE(f.verify());
  auto bytes = f.to_bytes();
  EXPECT_TRUE(RuvoFooter::from_bytes(bytes).verify());

  auto v2 = bytes;
  v2[4] = 2;
  // The checksum covers the first 60 bytes and sits in the last 4. Without recomputing it, the
  // changed version byte would fail the CRC and hide that verify accepts the version.
  const std::uint32_t crc = base::crc32(std::span(v2).first(60));
  std::memcpy(v2.data() + 60, &crc, 4);
  EXPECT_TRUE(RuvoFooter::from_bytes(v2).verify());

  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto flipped = bytes;
    // One bit is flipped in each byte in turn, those of the stored checksum included.
    flipped[i] ^= 0x10;
    EXPECT_FALSE(RuvoFooter::from_bytes(flipped).verify()) << i;
  }
}

TEST(ManifestHeader, ChecksLengthAndCrc) {
  const std::vector<std::uint8_t> data = {1, 2, 3};
  const auto mh = ManifestHeader::create(data);
  EXPECT_EQ(mh.length, 3u);
  EXPECT_TRUE(mh.verify(data));
  EXPECT_FALSE(mh.verify(std::span(data).first(2)));
  auto changed = data;
  changed[1] = 9;
  EXPECT_FALSE(mh.verify(changed));
}

}  // namespace
}  // namespace ruvonex::ruvo::header
