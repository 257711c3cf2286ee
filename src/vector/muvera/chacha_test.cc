/*
 * Checks the ChaCha block function, the pcg32 output step and the seeded generator against
 * published vectors and a reference run. The pieces are tested from the bottom up: quarter round,
 * whole block, key derivation, then the word stream. Hex strings become little-endian words
 * through words_of, state_with lays them out as an input block, and run_reference answers a batch
 * of text commands with one line of numbers each.
 */
#include "src/vector/muvera/chacha.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/vector/muvera/python_reference_testing.h"
#include "src/vector/muvera/seeded_rng.h"

namespace ruvonex::vector::muvera {
namespace {

// Little-endian words of a byte string given in hexadecimal.
std::vector<std::uint32_t> words_of(const std::string& hex) {
  // The highest byte of each group is read first, so 10f1e7e4 becomes 0xe4e7f110. Leftover digits
  // that do not fill a word are dropped.
  std::vector<std::uint32_t> words;
  for (std::size_t i = 0; i + 8 <= hex.size(); i += 8) {
    std::uint32_t w = 0;
    for (int b = 3; b >= 0; --b) w = (w << 8) | std::stoul(hex.substr(i + 2 * b, 2), nullptr, 16);
    words.push_back(w);
  }
  return words;
}

ChaChaBlock state_with(const std::vector<std::uint32_t>& key, std::uint32_t w12, std::uint32_t w13,
                       std::uint32_t w14, std::uint32_t w15) {
  ChaChaBlock s{};
  // The constants take words 0 to 3 and a 256-bit key words 4 to 11, which leaves the last four
  // for counter and nonce.
  std::copy(CHACHA_CONSTANTS.begin(), CHACHA_CONSTANTS.end(), s.begin());
  std::copy(key.begin(), key.end(), s.begin() + 4);
  s[12] = w12;
  s[13] = w13;
  s[14] = w14;
  s[15] = w15;
  return s;
}

TEST(ChaChaTest, QuarterRoundMatchesRfc7539) {
  std::uint32_t a = 0x11111111, b = 0x01020304, c = 0x9b8d6f43, d = 0x01234567;
  chacha_quarter_round(a, b, c, d);
  EXPECT_EQ(a, 0xea2a92f4u);
  EXPECT_EQ(b, 0xcb1cf8ceu);
  EXPECT_EQ(c, 0x4581472eu);
  EXPECT_EQ(d, 0x5881c4bbu);
}

struct BlockVector {
  const char* name;
  std::string key_hex;
  // These are given as words with the little-endian order already applied: nonce bytes 00:00:00:09
  // appear as 0x09000000.
  std::uint32_t w12, w13, w14, w15;
  int rounds;
  std::string keystream_hex;
};

TEST(ChaChaTest, BlockFunctionMatchesPublishedVectors) {
  const std::string zero_key(64, '0');
  const BlockVector vectors[] = {
      // RFC 7539 2.3.2: counter 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00.
      {"rfc7539 2.3.2", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 1,
       0x09000000, 0x4a000000, 0, 20,
       "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
       "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
      // RFC 7539 A.1 test vector 1: all-zero key, counter and nonce.
      {"rfc7539 A.1 #1", zero_key, 0, 0, 0, 0, 20,
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
       "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
      // ChaCha with 12 rounds, 256-bit zero key, zero IV (the original
      // cipher's test vectors).
      {"chacha12 zero key", zero_key, 0, 0, 0, 0, 12,
       "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
       "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    const ChaChaBlock out =
        chacha_block(state_with(words_of(v.key_hex), v.w12, v.w13, v.w14, v.w15), v.rounds);
    const auto expected = words_of(v.keystream_hex);
    EXPECT_EQ(std::vector<std::uint32_t>(out.begin(), out.end()), expected);
  }
}

TEST(Pcg32Test, OutputPermutationMatchesReferenceGenerator) {
  // The reference pcg32 demo: seeded with initstate 42, initseq 54, it
  // outputs from the state before each step.
  const std::uint64_t increment = (54u << 1) | 1u;
  // Seeding takes a step from zero, adds the initial state, then steps again. The increment is
  // 109, so the state goes 0, 109, 151 before the second step.
  std::uint64_t state = 0;
  state = state * PCG32_MULTIPLIER + increment;
  state += 42;
  state = state * PCG32_MULTIPLIER + increment;
  const std::uint32_t expected[] = {0xa15c02b7, 0x7b47f409, 0xba1d3330,
                                    0x83d2f293, 0xbfa4784b, 0xcbed606e};
  for (const std::uint32_t want : expected) {
    // The output comes before the step; stepping first would skip 0xa15c02b7.
    EXPECT_EQ(pcg32_xsh_rr(state), want);
    state = state * PCG32_MULTIPLIER + increment;
  }
}

TEST(SeededRngTest, KeyAndKeystreamMatchReference) {
  // 1'000'042 is where the encoder seeds its projection for the default seed 42, and the last
  // value has all 64 bits set.
  const std::uint64_t seeds[] = {0, 42, 1'000'042, 0xFFFFFFFFFFFFFFFFull};
  std::vector<std::string> commands;
  for (const std::uint64_t seed : seeds) {
    commands.push_back("key " + std::to_string(seed));
    // Three blocks: the block counter must advance between them.
    commands.push_back("chacha " + std::to_string(seed) + " 12 3");
  }
  const auto lines = testing::run_reference(commands);
  ASSERT_EQ(lines.size(), commands.size());
  for (std::size_t s = 0; s < std::size(seeds); ++s) {
    const std::uint64_t seed = seeds[s];
    SCOPED_TRACE(seed);
    const auto key = pcg32_key(seed);
    // Each seed added two commands, so its key is in entry 2s and its keystream in entry 2s + 1.
    ASSERT_EQ(lines[2 * s], std::vector<std::uint64_t>(key.begin(), key.end()));

    const auto& stream = lines[2 * s + 1];
    SeededRng rng(seed);
    std::vector<std::uint64_t> words;
    for (std::size_t i = 0; i < stream.size(); ++i) words.push_back(rng.next_u32());
    EXPECT_EQ(words, stream);
  }
}

// Two generators with one seed stay in step because a 64-bit draw uses up two 32-bit words. Forty
// pairs read 80 words, which crosses several 16-word blocks.
TEST(SeededRngTest, SixtyFourBitDrawTakesLowWordFirst) {
  SeededRng words(7), pairs(7);
  for (int i = 0; i < 40; ++i) {
    // Separate statements fix the draw order, which the operands of one expression would leave
    // open.
    const std::uint64_t low = words.next_u32();
    const std::uint64_t high = words.next_u32();
    EXPECT_EQ(pairs.next_u64(), low | (high << 32));
  }
}

}  // namespace
}  // namespace ruvonex::vector::muvera
