#include "scrivel/fst/fst.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "scrivel/fst/bytes_testing.h"

namespace scrivel::fst::fst_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Fst, OpenChecksHeaderAndFooter) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<ErrorKind> error;
  };
  const std::vector<Case> cases = {
      {"too short", Bytes(31, 0), ErrorKind::Format},
      {"version 0", fst_bytes(0, {}, 1, 0), ErrorKind::Version},
      {"version 3", fst_bytes(3, {}, 1, 0), ErrorKind::Version},
      {"version 1", fst_bytes(1, {}, 1, 0), std::nullopt},
      {"root 0 with nodes", fst_bytes(2, {0, 0, 0}, 1, 0), ErrorKind::Format},
      {"only the empty key", fst_bytes(2, {}, 1, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    try {
      const Fst fst(c.bytes);
      EXPECT_FALSE(c.error.has_value()) << c.name;
    } catch (const Error& e) {
      ASSERT_TRUE(c.error.has_value()) << c.name << ": " << e.what();
      EXPECT_EQ(e.kind(), *c.error) << c.name;
    }
  }
  try {
    const Fst fst(fst_bytes(3, {}, 1, 0));
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).substr(0, 60),
              "Error opening FST: expected API version 2, got API version 3");
  }
  try {
    const Fst fst(Bytes(5, 0));
  } catch (const Error& e) {
    EXPECT_EQ(e.debug(),
              "Fst(Error opening FST: An unknown error occurred. This usually means you're "
              "trying\nto read data that isn't actually an encoded FST.)");
  }
}

TEST(Fst, SmallestFsts) {
  const Fst only_empty(fst_bytes(2, {}, 1, 0));
  EXPECT_EQ(only_empty.get(""), 0u);
  EXPECT_FALSE(only_empty.get("a").has_value());
  auto s = only_empty.range().into_stream();
  auto item = s.next();
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(item->key.empty());
  EXPECT_FALSE(s.next().has_value());

  const Fst none(MapBuilder::memory().into_inner());
  EXPECT_EQ(none.as_bytes().size(), 35u);
  EXPECT_FALSE(none.get("").has_value());
  EXPECT_FALSE(none.get("a").has_value());
  EXPECT_FALSE(none.range().into_stream().next().has_value());
}

// An FST read in place from the middle of a larger shared buffer.
TEST(Fst, OpensASliceOfSharedBytes) {
  MapBuilder b = MapBuilder::memory();
  b.insert("key", 42);
  const Bytes fst_bytes = b.into_inner();
  Bytes file(100, 0xEE);
  file.insert(file.begin() + 50, fst_bytes.begin(), fst_bytes.end());
  const common::SharedBytes all = common::SharedBytes::from_vec(file);
  const Fst fst(all.slice(50, 50 + fst_bytes.size()));
  EXPECT_EQ(fst.get("key"), 42u);
  EXPECT_FALSE(fst.get("ke").has_value());
}

// A version-1 FST has no index in wide nodes; its lookups scan the inputs.
TEST(Fst, VersionOneWideNodeHasNoIndex) {
  // 40 one-byte keys 'A'.. with output 0, laid out by hand without the index:
  // deltas, inputs (both descending), pack sizes, state.
  Bytes right;
  for (int i = 0; i < 40; ++i) right.push_back(0);
  for (int i = 39; i >= 0; --i) right.push_back(static_cast<std::uint8_t>('A' + i));
  right.push_back(0x10);
  right.push_back(40);
  const Fst fst(fst_bytes(1, right, 40, 16 + right.size() - 1));
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(fst.get(std::string(1, static_cast<char>('A' + i))), 0u) << i;
  }
  EXPECT_FALSE(fst.get("z").has_value());
}

// Every single-byte change and every truncation of a valid FST either fails
// to open, or opens and then answers or throws Error; never anything worse.
TEST(Fst, DamagedBytesNeverReadOutside) {
  std::vector<std::pair<std::string, std::uint64_t>> pairs;
  for (const char* k : {"", "a", "ab", "abc", "abd", "b", "bcd", "xyz", "xyzw"}) {
    pairs.emplace_back(k, pairs.size() * 1000);
  }
  for (int i = 0; i < 40; ++i) pairs.emplace_back(std::string("c") + static_cast<char>('A' + i), i);
  std::sort(pairs.begin(), pairs.end());
  const Bytes good = [&] {
    MapBuilder b = MapBuilder::memory();
    b.extend_iter(pairs);
    return b.into_inner();
  }();
  auto exercise = [&](const Bytes& bytes) {
    try {
      const Fst fst(bytes);
      for (const auto& [k, v] : pairs) (void)fst.get(k);
      auto s = fst.range().into_stream();
      for (int i = 0; i < 1000 && s.next(); ++i) {
      }
      auto r = fst.range().ge("ab").lt("xyz").into_stream();
      for (int i = 0; i < 1000 && r.next(); ++i) {
      }
    } catch (const Error&) {
    }
  };
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (const std::uint8_t x : {0x01, 0x10, 0x80, 0xFF}) {
      Bytes bad = good;
      bad[at] ^= x;
      exercise(bad);
    }
    exercise(Bytes(good.begin(), good.begin() + at));
  }
}

// Damage that a walk would otherwise follow for a very long time: a chain of
// nodes each with two transitions to the next one holds 2^n paths.
TEST(Fst, StreamsStopOnImpossibleShapes) {
  // Node k (k = 0..39) at address 18 + 8k: any-trans, inputs 'a' and 'b',
  // both with delta 1 to the node just below (node 0 points to the empty
  // final node); the footer claims one key.
  Bytes nodes = {0x00, 0x10, 0x85};  // a one-trans node for node 0's target
  const std::uint64_t first = 16 + nodes.size() - 1;
  std::uint64_t below = first;
  for (int k = 0; k < 40; ++k) {
    const std::uint64_t start = 16 + nodes.size();
    const std::uint64_t delta = start - below;
    for (const std::uint8_t b : {static_cast<std::uint8_t>(delta), static_cast<std::uint8_t>(delta),
                                 std::uint8_t{'b'}, std::uint8_t{'a'}, std::uint8_t{0x10},
                                 std::uint8_t{0x02}}) {
      nodes.push_back(b);
    }
    below = 16 + nodes.size() - 1;
  }
  const Fst many_paths(fst_bytes(2, nodes, 1, below));
  auto s = many_paths.range().into_stream();
  EXPECT_THROW(
      {
        while (s.next()) {
        }
      },
      Error);
  // The same chain ending in a node that is neither final nor has transitions.
  Bytes dead_end = {0x00, 0x00, 0x00};
  dead_end.insert(dead_end.end(), nodes.begin() + 3, nodes.end());
  const Fst dead(fst_bytes(2, dead_end, 1 << 20, below));
  auto d = dead.range().into_stream();
  EXPECT_THROW(d.next(), Error);
}

TEST(Fst, RandomRoundTripAgainstMap) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    // Small alphabets give deep shared prefixes; the full byte range gives
    // wide nodes with an index.
    const int alphabet = round % 3 == 0 ? 256 : 3 + round % 5;
    const int max_len = 1 + round % 9;
    // std::string keys: byte-wise order, as the FST's.
    std::map<std::string, std::uint64_t> expected;
    const int n = static_cast<int>(rng() % 400);
    for (int i = 0; i < n; ++i) {
      std::string k(rng() % (max_len + 1), '\0');
      for (auto& b : k) b = static_cast<char>(rng() % alphabet);
      expected[k] = round % 2 == 0 ? rng() % 5 : rng() >> (rng() % 64);
    }
    MapBuilder b = MapBuilder::memory();
    for (const auto& [k, v] : expected) b.insert(k, v);
    const Fst fst(b.into_inner());
    EXPECT_EQ(fst.len(), expected.size());
    for (const auto& [k, v] : expected) EXPECT_EQ(fst.get(k), v);
    for (int i = 0; i < 200; ++i) {
      std::string k(rng() % (max_len + 2), '\0');
      for (auto& x : k) x = static_cast<char>(rng() % alphabet);
      const auto it = expected.find(k);
      EXPECT_EQ(fst.get(k), it == expected.end() ? std::nullopt : std::optional(it->second));
    }
  }
}

}  // namespace
}  // namespace scrivel::fst::fst_test
