/*
 * Checks the position format from both sides: the exact bytes written for small terms, a round
 * trip over lengths around the block size, and damaged records that must throw. Terms go in
 * through write_terms, which also returns each record's byte range, and come back through open and
 * read. The random generator has a fixed seed, so a failing term or offset can be reproduced.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

#include "scrivel/error/error.h"
#include "scrivel/positions/reader.h"
#include "scrivel/positions/serializer.h"

namespace scrivel::positions {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// Writes each term's deltas as one record; returns the bytes and each
// record's [start, end).
struct Written {
  ByteVec bytes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};
Written write_terms(const std::vector<std::vector<std::uint32_t>>& terms) {
  Written w;
  common::VecWriter out(&w.bytes);
  PositionSerializer serializer(&out);
  for (const auto& deltas : terms) {
    const std::uint64_t start = serializer.written_bytes();
    // Documents hand their deltas over in pieces of any size.
    for (std::size_t i = 0; i < deltas.size(); i += 3) {
      // Three does not divide 128: in a long term the open block holds 126 deltas after 42 pieces,
      // so the next piece is split, 2 into this block and 1 into the next.
      serializer.write_positions_delta(std::span(deltas).subspan(i, std::min<std::size_t>(3, deltas.size() - i)));
    }
    serializer.close_term();
    w.ranges.emplace_back(start, serializer.written_bytes());
  }
  serializer.close();
  // written_bytes must agree with what reached the vector, or the ranges would cut records in the
  // wrong places.
  EXPECT_EQ(w.bytes.size(), w.ranges.empty() ? 0 : w.ranges.back().second);
  return w;
}

PositionReader open(const ByteVec& bytes) { return PositionReader::open(common::SharedBytes::from_vec(bytes)); }

std::vector<std::uint32_t> read(PositionReader& reader, std::uint64_t offset, std::size_t n) {
  // The filler makes a slot that the reader leaves unwritten stand out as a mismatch.
  std::vector<std::uint32_t> out(n, 0xFFFFFFFF);
  reader.read(offset, out);
  return out;
}

// A VInt's last byte has its high bit set, so a count of 0 is 0x80 and the delta 7 is 0x87.
TEST(Positions, RecordBytes) {
  // Position 7 in one document, 2 and 8 in the next: deltas 7, 2, 6.
  EXPECT_EQ(write_terms({{7, 2, 6}}).bytes, (ByteVec{0x80, 0x87, 0x82, 0x86}));
  // A term without positions.
  EXPECT_EQ(write_terms({{}}).bytes, (ByteVec{0x80}));
  // 200 deltas of 1: one packed block of width 1, then 72 tail VInts.
  const Written w = write_terms({std::vector<std::uint32_t>(200, 1)});
  ASSERT_EQ(w.bytes.size(), 1u + 1u + 16u + 72u);
  EXPECT_EQ(w.bytes[0], 0x81);  // one packed block
  EXPECT_EQ(w.bytes[1], 1);     // of width 1
  EXPECT_EQ(w.bytes[2], 0xFF);
  EXPECT_EQ(w.bytes.back(), 0x81);
}

TEST(Positions, RandomTermsReadBackAtAnyOffset) {
  std::mt19937 rng(42);
  std::vector<std::vector<std::uint32_t>> terms;
  // 127 deltas are all tail, 128 leave the tail empty, and 129 leave one VInt after the packed
  // block.
  for (const std::size_t len : {1u, 127u, 128u, 129u, 256u, 300u, 1000u}) {
    std::vector<std::uint32_t> deltas(len);
    for (auto& d : deltas) d = static_cast<std::uint32_t>(rng() >> (rng() % 32));
    terms.push_back(std::move(deltas));
  }
  const Written w = write_terms(terms);
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const auto& deltas = terms[t];
    // The tail has no stored length and runs to the end of the bytes given, so the reader must get
    // exactly one record.
    const ByteVec record(w.bytes.begin() + static_cast<std::ptrdiff_t>(w.ranges[t].first),
                         w.bytes.begin() + static_cast<std::ptrdiff_t>(w.ranges[t].second));
    PositionReader reader = open(record);
    // Increasing reads, then jumps back (rewinds) and forward across blocks.
    std::size_t offset = 0;
    while (offset < deltas.size()) {
      // A single read can touch three blocks: 200 deltas from offset 127 take 1, 128 and 71.
      const std::size_t n = std::min<std::size_t>(1 + rng() % 200, deltas.size() - offset);
      ASSERT_EQ(read(reader, offset, n), std::vector(deltas.begin() + offset, deltas.begin() + offset + n));
      offset += n;
    }
    for (int k = 0; k < 20; ++k) {
      const std::size_t at = rng() % deltas.size();
      const std::size_t n = 1 + rng() % (deltas.size() - at);
      ASSERT_EQ(read(reader, at, n), std::vector(deltas.begin() + at, deltas.begin() + at + n)) << t << " " << at;
    }
  }
}

TEST(Positions, CorruptRecordsAreErrors) {
  std::vector<std::uint32_t> deltas(300);
  std::iota(deltas.begin(), deltas.end(), 0u);
  const ByteVec good = write_terms({deltas}).bytes;
  struct Case {
    const char* name;
    ByteVec bytes;
    std::uint64_t offset;
    std::size_t n;
  };
  ByteVec wide = good;
  wide[1] = 40;  // width above 32
  ByteVec many_blocks = good;
  many_blocks[0] = 0x7F;
  // More than 255 bytes follow, so the count alone is plausible and the checks on widths or packed
  // size have to throw.
  many_blocks.insert(many_blocks.begin() + 1, 0x81);  // VInt 255 blocks
  ByteVec long_tail{0x80};  // no packed block, then more VInts than a block holds
  long_tail.insert(long_tail.end(), 200, 0x81);
  // The good record has 2 packed blocks and a tail of 44. Reading 100 from offset 250 takes 6
  // deltas from the second block and 44 from the tail, then finds nothing for the other 50.
  const Case cases[] = {
      {"empty", {}, 0, 1},
      {"block count past the end", {0x85, 1, 2}, 0, 1},
      {"width above 32", wide, 0, 1},
      {"packed blocks cut short", ByteVec(good.begin(), good.begin() + 40), 0, 1},
      {"too many blocks", many_blocks, 0, 1},
      {"positions past the tail", good, 250, 100},
      {"unterminated tail VInt", ByteVec(good.begin(), good.end() - 1), 290, 10},
      {"read past a tail of 128 values", long_tail, 100, 50},
  };
  for (const Case& c : cases) {
    // Opening does not decode the tail, so the tail cases throw in the read; both calls sit inside
    // the check.
    EXPECT_THROW(
        {
          PositionReader reader = open(c.bytes);
          read(reader, c.offset, c.n);
        },
        error::ScrivelError)
        << c.name;
  }
}

}  // namespace
}  // namespace scrivel::positions
