/*
 * Holds the parallel and joined checksums to the plain one-pass crc32, which is itself pinned by a
 * known value for "abc". The larger inputs come from a generator with a fixed seed, so every run
 * hashes the same bytes.
 */
#include "src/base/crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace ruvonex::base {
namespace {

TEST(Crc32, ParallelEqualsOnePass) {
  EXPECT_EQ(crc32(std::vector<std::uint8_t>{'a', 'b', 'c'}), 0x352441C2u);
  // Sizes up to 4 MiB stay in one stretch, one byte more adds a stretch of length 1, and 13 MiB +
  // 7 makes four, the last of 1 MiB + 7.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4} << 20,
                                 (std::size_t{4} << 20) + 1, (std::size_t{13} << 20) + 7}) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = 12345;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    for (auto& b : bytes) b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
    EXPECT_EQ(crc32_parallel(bytes), crc32(bytes)) << size;
  }
}

TEST(Crc32, CombineEqualsOnePass) {
  const std::vector<std::uint8_t> bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
  const std::span<const std::uint8_t> all(bytes);
  // Both ends are included, so each half is empty once.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    const std::span<const std::uint8_t> second = all.subspan(cut);
    EXPECT_EQ(crc32_combine(crc32(all.first(cut)), crc32(second), second.size()), crc32(all)) << cut;
  }
}

// Pieces of many sizes, empty ones among them, some crossing the stretches
// hashed apart and one larger than a stretch.
TEST(Crc32, PiecesEqualTheirConcatenation) {
  std::vector<std::uint8_t> bytes((std::size_t{13} << 20) + 5);
  std::uint32_t state = 7;
  for (auto& b : bytes) b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
  const std::span<const std::uint8_t> all(bytes);
  std::vector<std::span<const std::uint8_t>> pieces;
  for (std::size_t at = 0, i = 0; at < bytes.size(); ++i) {
    // Lengths begin 0, 7919, 15838 and then 9 MiB, a piece that crosses the stretch boundaries at
    // 4 and 8 MiB.
    const std::size_t length = std::min(bytes.size() - at, i == 3 ? std::size_t{9} << 20 : (i * 7919) % 200'003);
    pieces.push_back(all.subspan(at, length));
    at += length;
  }
  EXPECT_EQ(crc32_of_pieces(pieces), crc32(all));
  // These three pieces hold 23757 bytes, so this takes the path of a single stretch.
  EXPECT_EQ(crc32_of_pieces(std::span(pieces).first(3)),
            crc32(all.first(pieces[0].size() + pieces[1].size() + pieces[2].size())));
  EXPECT_EQ(crc32_of_pieces({}), 0u);
}

TEST(Crc32, RecordsAtIndicesEqualTheirConcatenation) {
  // Records of 3 bytes; pieces of more than one record at this size only
  // with many records, so a large count covers the joining of pieces.
  for (const std::size_t record : {std::size_t{3}, std::size_t{1} << 20}) {
    // About 2.06 million of the small records are picked, at 1398101 to a piece, which makes two
    // pieces. The large ones go four to a piece, and six are picked, which again makes two.
    const std::size_t count = record == 3 ? 3'000'000 : 9;
    std::vector<std::uint8_t> bytes(record * count);
    std::uint32_t state = 99;
    for (auto& b : bytes) b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
    std::vector<std::uint32_t> indices;
    for (std::uint32_t i = 0; i < count; ++i) {
      // Leaves lone records and runs. Of the nine large records 1, 3, 4, 5, 6, 8 remain, so the
      // run 3 to 6 is split between the pieces.
      if (i % 5 != 2 && i % 7 != 0) indices.push_back(i);
    }
    std::vector<std::uint8_t> joined;
    for (std::uint32_t i : indices) {
      joined.insert(joined.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i * record),
                    bytes.begin() + static_cast<std::ptrdiff_t>((i + 1) * record));
    }
    EXPECT_EQ(crc32_of_records(bytes, record, indices), crc32(joined)) << record;
  }
  EXPECT_EQ(crc32_of_records({}, 4, {}), 0u);
}

}  // namespace
}  // namespace ruvonex::base
