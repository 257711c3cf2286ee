/*
 * Tests the conversion of encoder configurations to map entries and back. write stores the entries
 * of a configuration in a std::map, and read feeds such a map to config_from_entries through a
 * lookup, so the tests can also remove keys or plant oversized values.
 */
#include "src/vector/muvera/config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace ruvonex::vector::muvera {
namespace {

using ConfigMap = std::map<std::string, std::uint64_t, std::less<>>;

std::optional<StoredMultiVectorConfig> read(const ConfigMap& map) {
  return config_from_entries([&](std::string_view key) -> std::optional<std::uint64_t> {
    // std::less<> lets find compare the string_view directly, without building a std::string.
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

void write(const StoredMultiVectorConfig& stored, ConfigMap& map) {
  for (const auto& [key, value] : config_entries(stored)) map[std::string(key)] = value;
}

TEST(MultiVectorConfigTest, StoredConfigurationRoundTrips) {
  StoredMultiVectorConfig full{MultiVectorConfig{}, 128};
  full.config.pool_factor = 3;
  full.config.max_tokens = 70'000;
  // This seed needs the top bit of 64, and 70'000 above does not fit 16 bits, so narrowing either
  // one would show.
  full.config.seed = 0xFFFFFFFFFFFFFFF0ull;
  StoredMultiVectorConfig minimal{MultiVectorConfig{}, 7};
  minimal.config.d_proj.reset();
  for (const auto& stored : {full, minimal}) {
    // Each case gets a fresh map: write leaves absent keys alone, so the minimal case would
    // otherwise pick up the full one's optional values.
    ConfigMap map;
    write(stored, map);
    EXPECT_EQ(read(map), stored);
  }
  ConfigMap map;
  write(minimal, map);
  EXPECT_EQ(map.size(), 4u);  // unset optional fields write no key
  EXPECT_EQ(map.at("muvera_token_dim"), 7u);
}

TEST(MultiVectorConfigTest, ReadingNeedsAllFourFixedKeys) {
  ConfigMap map;
  write({MultiVectorConfig{}, 64}, map);
  map.erase("muvera_token_dim");
  EXPECT_EQ(read(map), std::nullopt);
}

// Only the last two hex digits count for the small fields: 0x310 gives 0x10, which is 16. Seed and
// token dimension keep their bits above 32.
TEST(MultiVectorConfigTest, EightBitFieldsTakeLowBits) {
  const ConfigMap map = {{"muvera_repetitions", 0x104}, {"muvera_partition_bits", 0x203},
                         {"muvera_seed", 1ull << 40},    {"muvera_token_dim", 1ull << 33},
                         {"muvera_d_proj", 0x310},       {"muvera_pool_factor", 0x402}};
  const auto stored = read(map);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->config.repetitions, 4);
  EXPECT_EQ(stored->config.partition_bits, 3);
  EXPECT_EQ(stored->config.d_proj, 16);
  EXPECT_EQ(stored->config.pool_factor, 2);
  EXPECT_EQ(stored->config.seed, 1ull << 40);
  EXPECT_EQ(stored->token_dim, 1ull << 33);
  EXPECT_EQ(stored->config.max_tokens, std::nullopt);
}

}  // namespace
}  // namespace ruvonex::vector::muvera
