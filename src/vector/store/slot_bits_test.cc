#include "src/vector/store/slot_bits.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace ruvonex::vector::store::slot_bits_test {
namespace {

// Random unions and removals against std::set, with slots on both sides of
// word boundaries, far beyond what was added before, and removals of slots
// that lie beyond every added one.
TEST(SlotBits, AgreesWithASetOverRandomUnionsAndRemovals) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 50; ++round) {
    SlotBits bits;
    std::set<std::uint32_t> model;
    for (int step = 0; step < 12; ++step) {
      const std::uint32_t span = std::uniform_int_distribution<std::uint32_t>(1, 1u << (4 + step))(rng);
      types::RoaringBitmap part;
      for (int i = std::uniform_int_distribution<int>(0, 80)(rng); i > 0; --i) {
        part.add(std::uniform_int_distribution<std::uint32_t>(0, span)(rng));
      }
      if (step % 3 == 2) {
        bits.remove(part);
        for (std::uint32_t slot : part) model.erase(slot);
      } else {
        bits.add(part);
        for (std::uint32_t slot : part) model.insert(slot);
      }
      ASSERT_EQ(bits.count(), model.size());
      std::vector<std::uint32_t> listed;
      bits.to_slots(listed);
      ASSERT_EQ(listed, std::vector<std::uint32_t>(model.begin(), model.end()));
      for (std::uint32_t probe = 0; probe < span + 130; probe += 1 + probe / 8) {
        ASSERT_EQ(bits.contains(probe), model.count(probe) == 1) << "slot " << probe;
      }
    }
  }
  SlotBits empty;
  std::vector<std::uint32_t> listed{1, 2};
  empty.to_slots(listed);
  EXPECT_TRUE(listed.empty());
  EXPECT_FALSE(empty.contains(0));
  EXPECT_FALSE(empty.contains(0xFFFF'FFFFu));
  empty.remove(types::RoaringBitmap{});
  EXPECT_EQ(empty.count(), 0u);
}

// Bitmaps whose values sit in containers of every kind (short lists, dense
// blocks, runs, and a mix of them across 2^16 boundaries) add the same
// slots, and a set reused on the same thread afterwards starts empty.
TEST(SlotBits, AddsBitmapsOfEveryContainerKind) {
  types::RoaringBitmap sparse;  // a short list in each of two blocks
  for (std::uint32_t slot : {3u, 64u, 65'535u, 65'536u, 70'001u}) sparse.add(slot);
  types::RoaringBitmap dense;  // more than a list holds
  for (std::uint32_t slot = 0; slot < 20'000; slot += 3) dense.add(slot);
  types::RoaringBitmap runs;
  runs.addRange(1'000, 9'000);
  runs.addRange(200'000, 200'100);
  runs.runOptimize();
  types::RoaringBitmap mixed = sparse | dense | runs;
  mixed.add(131'072);
  const std::vector<const types::RoaringBitmap*> cases = {&sparse, &dense, &runs, &mixed};
  for (std::size_t mask = 1; mask < (1u << cases.size()); ++mask) {
    SlotBits bits;
    std::set<std::uint32_t> model;
    for (std::size_t c = 0; c < cases.size(); ++c) {
      if ((mask >> c & 1) == 0) continue;
      bits.add(*cases[c]);
      for (std::uint32_t slot : *cases[c]) model.insert(slot);
    }
    ASSERT_EQ(bits.count(), model.size()) << "mask " << mask;
    std::vector<std::uint32_t> listed;
    bits.to_slots(listed);
    ASSERT_EQ(listed, std::vector<std::uint32_t>(model.begin(), model.end())) << "mask " << mask;
  }
  SlotBits reused;
  EXPECT_EQ(reused.count(), 0u);
  EXPECT_FALSE(reused.contains(3));
  EXPECT_FALSE(reused.contains(5'000));
  std::vector<std::uint32_t> listed{7};
  reused.to_slots(listed);
  EXPECT_TRUE(listed.empty());
}

}  // namespace
}  // namespace ruvonex::vector::store::slot_bits_test
