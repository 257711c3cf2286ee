#include "src/vector/store/slot_bits.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace ruvonex::vector::store {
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

}  // namespace
}  // namespace ruvonex::vector::store
