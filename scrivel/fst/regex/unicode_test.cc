/*
 * Checks the UTF-8 range splitting against append_utf8() on many probe values, and the set
 * operations on small hand-worked cases.
 */
#include "scrivel/fst/regex/unicode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace scrivel::fst::regex {
namespace {

// Reports whether one sequence has the same length as `enc` and contains it byte by byte. An empty
// list matches nothing.
bool sequences_match(const std::vector<Utf8Sequence>& seqs, const std::string& enc) {
  for (const Utf8Sequence& seq : seqs) {
    if (seq.size() != enc.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; i < seq.size() && ok; ++i) {
      const auto b = static_cast<std::uint8_t>(enc[i]);
      ok = seq[i].lo <= b && b <= seq[i].hi;
    }
    if (ok) return true;
  }
  return false;
}

// Every scalar value inside the range is covered, none outside it, and the
// sequences come in ascending order.
TEST(Utf8Sequences, CoverExactlyTheRange) {
  // The ranges straddle each change of encoded length, and 0xD000..0xE100 spans the surrogate gap.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges = {
      {0, 0x10FFFF}, {'a', 'z'}, {0x7F, 0x80}, {0x7FF, 0x800}, {0xD000, 0xE100},
      {0xFFFF, 0x10000}, {0x1234, 0x5678}, {0x10FFFF, 0x10FFFF}, {0x80, 0x10FFFF}};
  std::mt19937 rng(3);
  for (const auto& [lo, hi] : ranges) {
    const std::vector<Utf8Sequence> seqs = utf8_sequences(lo, hi);
    ASSERT_FALSE(seqs.empty());
    for (std::size_t i = 1; i < seqs.size(); ++i) {
      // Comparing the highest encoding of one sequence with the lowest of the next shows that they
      // neither overlap nor run backwards. std::string compares chars as unsigned, so bytes from
      // 0x80 up order correctly.
      std::string a, b;
      for (const ByteRange& r : seqs[i - 1]) a += static_cast<char>(r.hi);
      for (const ByteRange& r : seqs[i]) b += static_cast<char>(r.lo);
      EXPECT_TRUE(a.size() < b.size() || (a.size() == b.size() && a < b)) << lo << ".." << hi;
    }
    std::vector<std::uint32_t> probes = {lo, hi, 0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000,
                                         0xFFFF, 0x10000, 0x10FFFF};
    // The fixed seed makes the random probes repeatable. The modulus spreads them over
    // 0..0x10FFFF.
    for (int i = 0; i < 3000; ++i) probes.push_back(rng() % 0x110000);
    for (const std::uint32_t c : probes) {
      // Surrogates are left out of the sequences even when lo..hi spans them, so the expectation
      // below would not hold for them.
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      std::string enc;
      append_utf8(&enc, c);
      EXPECT_EQ(sequences_match(seqs, enc), lo <= c && c <= hi) << lo << ".." << hi << " " << c;
    }
  }
}

TEST(ClassSets, Operations) {
  const Ranges az = {{'a', 'z'}};
  const Ranges vowels = {{'a', 'a'}, {'e', 'e'}, {'i', 'i'}, {'o', 'o'}, {'u', 'u'}};
  EXPECT_EQ(intersect(az, vowels), vowels);
  EXPECT_EQ(difference(az, {{'b', 'y'}}), (Ranges{{'a', 'a'}, {'z', 'z'}}));
  EXPECT_EQ(symmetric_difference({{'a', 'c'}}, {{'b', 'd'}}), (Ranges{{'a', 'a'}, {'d', 'd'}}));
  EXPECT_EQ(negate({{0, 10}, {20, MAX_SCALAR}}), (Ranges{{11, 19}}));
  EXPECT_EQ(negate({}), (Ranges{{0, MAX_SCALAR}}));
  EXPECT_EQ(negate({{0, MAX_SCALAR}}), Ranges{});
  // The inverted 9..2 vanishes, and 1..3, 4..4 and 5..9 join because they touch.
  EXPECT_EQ(canonical({{5, 9}, {1, 3}, {4, 4}, {9, 2}}), (Ranges{{1, 9}}));
  EXPECT_EQ(ascii_case_fold({{'a', 'c'}}), (Ranges{{'A', 'C'}, {'a', 'c'}}));
  // Full folding also reaches the Kelvin sign U+212A, which the ASCII variant above would not add.
  const Ranges k = case_fold({{'k', 'k'}});
  EXPECT_EQ(k, (Ranges{{'K', 'K'}, {'k', 'k'}, {0x212A, 0x212A}}));
}

}  // namespace
}  // namespace scrivel::fst::regex
