#include "src/vector/store/id_slot_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace ruvonex::vector::store::id_slot_map_test {
namespace {

std::string numbered(const char* prefix, std::uint64_t n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

// A table of ids by slot, as the record table lends them to the map.
struct Ids {
  std::vector<std::string> by_slot;
  auto id_of() const {
    return [this](std::uint32_t slot) -> std::string_view { return by_slot[slot]; };
  }
};

// Assignments, erasures and lookups in a random order against std::map,
// over few enough ids that runs of neighbouring buckets form and break up
// again (erasure moves entries back over the hole it leaves).
TEST(IdSlotMap, MatchesAMapUnderRandomAssignAndErase) {
  std::mt19937 random(7);
  Ids ids;
  IdSlotMap map;
  std::map<std::string, std::uint32_t> model;
  for (int step = 0; step < 40000; ++step) {
    const std::string id = numbered("id", random() % 700);
    switch (random() % 3) {
      case 0: {
        const auto slot = static_cast<std::uint32_t>(ids.by_slot.size());
        ids.by_slot.push_back(id);
        const auto it = model.find(id);
        const std::optional<std::uint32_t> expected =
            it == model.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
        ASSERT_EQ(map.assign(id, slot, ids.id_of()), expected) << step;
        model[id] = slot;
        break;
      }
      case 1: {
        const auto it = model.find(id);
        const std::optional<std::uint32_t> expected =
            it == model.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
        ASSERT_EQ(map.erase(id, ids.id_of()), expected) << step;
        if (it != model.end()) model.erase(it);
        break;
      }
      default:
        break;
    }
    ASSERT_EQ(map.size(), model.size());
    if (step % 1000 == 0) {
      for (int i = 0; i < 700; ++i) {
        const std::string probe = numbered("id", i);
        const auto it = model.find(probe);
        ASSERT_EQ(map.find(probe, ids.id_of()),
                  it == model.end() ? std::nullopt : std::optional<std::uint32_t>(it->second))
            << probe << " at step " << step;
      }
    }
  }
}

// fill() from all cores: the later of two slots sharing an id keeps it and
// the earlier ones come back, skipped slots stay out, and the map goes on
// working for single changes afterwards.
TEST(IdSlotMap, FillKeepsTheLaterSlotOfARepeatedId) {
  Ids ids;
  std::map<std::string, std::uint32_t> model;
  std::vector<std::uint32_t> expected_losers;
  constexpr std::uint32_t COUNT = 50000;
  for (std::uint32_t slot = 0; slot < COUNT; ++slot) {
    ids.by_slot.push_back(numbered("k", slot % 20000));
    if (slot % 11 == 3) continue;  // left out of the fill
    const auto [it, added] = model.try_emplace(ids.by_slot.back(), slot);
    if (!added) {
      expected_losers.push_back(it->second);
      it->second = slot;
    }
  }
  IdSlotMap map;
  map.assign("stale", 0, ids.id_of());  // replaced by the fill
  std::vector<std::uint32_t> losers =
      map.fill(COUNT, [](std::size_t slot) { return slot % 11 != 3; }, ids.id_of());
  std::sort(losers.begin(), losers.end());
  std::sort(expected_losers.begin(), expected_losers.end());
  EXPECT_EQ(losers, expected_losers);
  EXPECT_EQ(map.size(), model.size());
  for (const auto& [id, slot] : model) ASSERT_EQ(map.find(id, ids.id_of()), slot) << id;
  EXPECT_EQ(map.find("stale", ids.id_of()), std::nullopt);
  EXPECT_EQ(map.find("k3", ids.id_of()), std::optional<std::uint32_t>(40003));

  ids.by_slot.push_back("fresh");
  EXPECT_EQ(map.assign("fresh", COUNT, ids.id_of()), std::nullopt);
  EXPECT_EQ(map.erase("k5", ids.id_of()), std::optional<std::uint32_t>(40005));
  EXPECT_EQ(map.find("k5", ids.id_of()), std::nullopt);
  EXPECT_EQ(map.find("fresh", ids.id_of()), std::optional<std::uint32_t>(COUNT));
  map.clear();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.find("fresh", ids.id_of()), std::nullopt);
}

}  // namespace
}  // namespace ruvonex::vector::store::id_slot_map_test
