#include "src/vector/hnsw/build_lists.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace ruvonex::vector::hnsw::index::parallel::build_lists_test {
namespace {

// Node records as the level-0 lists use them: a count at offset 0 and room
// for `home` ids, 64-byte aligned and zeroed.
struct Records {
  Records(std::size_t nodes, std::size_t home)
      : stride((node_storage::NodeStorage::NEIGHBORS_OFFSET + home * 4 + 63) / 64 * 64),
        bytes(static_cast<std::byte*>(::operator new(nodes * stride, std::align_val_t{64}))) {
    std::memset(bytes, 0, nodes * stride);
  }
  ~Records() { ::operator delete(bytes, std::align_val_t{64}); }
  std::size_t stride;
  std::byte* bytes;
};

std::vector<std::uint32_t> listed(const Level0Lists& lists, std::uint32_t node) {
  std::vector<std::uint32_t> out;
  out.resize(lists.copy(node, out));
  return out;
}

// Lists grown one id at a time, cut back and grown again, against plain
// vectors, at lengths on both sides of the home room, the inline ids and
// each chunk. Three nodes grow in turn, so that their chunks interleave in
// the arena.
TEST(Level0Lists, MatchVectorsAroundEveryBoundary) {
  struct Case {
    std::size_t capacity, home;
  };
  for (const Case c : {Case{192, 32}, Case{192, 4}, Case{100, 32}, Case{40, 8}, Case{64, 64}}) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", home " + std::to_string(c.home));
    constexpr std::size_t NODES = 3;
    Records records(NODES, c.home);
    ChunkArena arena(Level0Lists::CHUNK);
    Level0Lists lists(NODES, c.capacity, c.home, arena);
    lists.attach_home(records.bytes, records.stride);
    std::vector<std::vector<std::uint32_t>> model(NODES);

    for (std::size_t round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < c.capacity + 3; ++i) {
        for (std::uint32_t node = 0; node < NODES; ++node) {
          const auto id = static_cast<std::uint32_t>(1000 * node + i + 1);
          const bool room = model[node].size() < c.capacity;
          ASSERT_EQ(lists.add(node, id), room) << "node " << node << " length " << model[node].size();
          if (room) model[node].push_back(id);
          ASSERT_EQ(lists.count(node), model[node].size());
        }
        for (std::uint32_t node = 0; node < NODES; ++node) ASSERT_EQ(listed(lists, node), model[node]);
      }
      for (std::uint32_t node = 0; node < NODES; ++node) {
        for (const std::uint32_t id : model[node]) ASSERT_TRUE(lists.contains(node, id));
        EXPECT_FALSE(lists.contains(node, 999999));
      }
      // A list chosen again is shorter; the ids past it must not reappear.
      for (std::uint32_t node = 0; node < NODES; ++node) {
        std::vector<std::uint32_t> kept(model[node].rbegin(), model[node].rbegin() + 5 + node);
        lists.set(node, kept);
        model[node] = kept;
        ASSERT_EQ(listed(lists, node), model[node]);
        EXPECT_FALSE(lists.contains(node, model[node].back() - 1));
      }
    }
    // A set longer than the capacity keeps its first ids.
    std::vector<std::uint32_t> long_list(c.capacity + 10);
    for (std::size_t i = 0; i < long_list.size(); ++i) long_list[i] = static_cast<std::uint32_t>(i);
    lists.set(1, long_list);
    EXPECT_EQ(listed(lists, 1), std::vector<std::uint32_t>(long_list.begin(), long_list.begin() + c.capacity));
  }
}

TEST(UpperLists, ListsOnlyAtANodesLevelsAndMatchVectors) {
  constexpr std::size_t M = 16;  // capacity 8·m: four chunks
  ChunkArena arena(UpperLists::CHUNK);
  UpperLists lists(4, M, arena);
  const std::vector<std::uint8_t> levels = {0, 2, 0, 1};
  lists.allocate(levels);
  for (std::uint32_t node = 0; node < 4; ++node) {
    EXPECT_FALSE(lists.exists(node, 0));
    for (std::size_t level = 1; level <= 3; ++level) {
      EXPECT_EQ(lists.exists(node, level), level <= levels[node]) << node << " " << level;
    }
    EXPECT_FALSE(lists.add(node, levels[node] + 1, 7));
    EXPECT_EQ(lists.count(node, levels[node] + 1), 0u);
  }
  struct List {
    std::uint32_t node;
    std::size_t level;
    std::vector<std::uint32_t> model;
  };
  std::vector<List> all = {{1, 1, {}}, {1, 2, {}}, {3, 1, {}}};
  for (std::size_t i = 0; i < 8 * M + 2; ++i) {
    for (List& l : all) {
      const auto id = static_cast<std::uint32_t>(100 * l.node + 10 * l.level + i);
      const bool room = l.model.size() < 8 * M;
      ASSERT_EQ(lists.add(l.node, l.level, id), room);
      if (room) l.model.push_back(id);
    }
    for (const List& l : all) {
      std::vector<std::uint32_t> out;
      out.resize(lists.copy(l.node, l.level, out));
      ASSERT_EQ(out, l.model) << l.node << " " << l.level << " after " << i;
    }
  }
  for (List& l : all) {
    EXPECT_TRUE(lists.contains(l.node, l.level, l.model.back()));
    l.model.resize(3);
    lists.set(l.node, l.level, l.model);
    std::vector<std::uint32_t> out;
    out.resize(lists.copy(l.node, l.level, out));
    EXPECT_EQ(out, l.model);
    EXPECT_FALSE(lists.contains(l.node, l.level, 100 * l.node + 10 * l.level + 50));
  }
}

// Threads that pass one lock to and fro, through its waits' pauses and
// yields, lose no increment.
TEST(SpinLock, ExcludesUnderContention) {
  SpinLock lock;
  std::size_t count = 0;  // guarded by lock
  constexpr std::size_t THREADS = 4;
  constexpr std::size_t ROUNDS = 20000;
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (std::size_t r = 0; r < ROUNDS; ++r) {
        const std::lock_guard hold(lock);
        ++count;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(count, THREADS * ROUNDS);
}

// An arena without room refuses every take, and each refusal gives its
// lock back: the second would otherwise wait forever.
TEST(ChunkArena, RefusalsLeaveTheLockFree) {
  ChunkArena arena(Level0Lists::CHUNK);
  EXPECT_THROW(arena.take(), std::bad_alloc);
  EXPECT_THROW(arena.take(), std::bad_alloc);
}

}  // namespace
}  // namespace ruvonex::vector::hnsw::index::parallel::build_lists_test
