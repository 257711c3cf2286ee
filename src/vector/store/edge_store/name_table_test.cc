#include "src/vector/store/edge_store/name_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace ruvonex::vector::store::edge_store::name_table_test {
namespace {

// Random interning and releasing against a map: every name in the table
// keeps its number, numbers are never shared, released numbers come back
// first, and the table stays compact across many rehashes.
TEST(NameTableTest, MatchesAMapUnderInternAndRelease) {
  std::mt19937 rng(5);
  NameTable table;
  std::map<std::string, std::uint32_t> model;
  std::set<std::uint32_t> released;
  for (int op = 0; op < 60000; ++op) {
    // Few names early on, many later; "" is a name like any other.
    const unsigned range = op < 20000 ? 50 : 3000;
    const unsigned n = rng() % range;
    const std::string name = n == 0 ? std::string() : std::to_string(n);
    if (rng() % 3 != 0) {
      const std::uint32_t number = table.intern(name);
      auto [it, fresh] = model.try_emplace(name, number);
      ASSERT_EQ(it->second, number) << name;
      if (fresh) {
        if (!released.empty()) {
          ASSERT_TRUE(released.erase(number)) << "a released number comes back first";
        } else {
          ASSERT_EQ(number + 1, table.capacity());
        }
      }
    } else if (auto it = model.find(name); it != model.end()) {
      table.release(it->second);
      released.insert(it->second);
      model.erase(it);
    }
    ASSERT_EQ(table.find(name), model.contains(name) ? model.at(name) : NameTable::NONE);
  }
  std::set<std::uint32_t> numbers;
  for (const auto& [name, number] : model) {
    EXPECT_EQ(table.find(name), number);
    EXPECT_EQ(table.name(number), name);
    EXPECT_TRUE(numbers.insert(number).second);
  }
  EXPECT_EQ(table.capacity(), model.size() + released.size());
}

}  // namespace
}  // namespace ruvonex::vector::store::edge_store::name_table_test
