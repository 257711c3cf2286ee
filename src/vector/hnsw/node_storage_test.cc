/*
 * Checks the node storage of the HNSW index through its public calls: the byte layout of a record,
 * growth, neighbour lists, renumbering, sharing of vector rows and SQ8 training. A record holds a
 * node's level-0 list, its vector or codes, its slot and its level; lists of higher levels live in
 * a separate UpperNeighborsStorage, which is either owned or read from a mapped region. Most tests
 * allocate a node first, then fill it through the setters, and read it back by id. The reorder
 * tests share linked_storage, whose contents follow from the node number, so the expected result
 * after renumbering can be computed. The mapped tests build a region by hand and then damage
 * single fields of it.
 */
#include "src/vector/hnsw/node_storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "src/vector/hnsw/error.h"

namespace ruvonex::vector::hnsw::node_storage::node_storage_test {
namespace {

TEST(NodeStorage, RecordLayout) {
  // Level 0 holds twice m ids, so with m = 16 the vector starts at 4 + 32·4 = 132. The 128 floats
  // end at 132 + 512 = 644, and the 5 bytes after them make 649, rounded up to a multiple of 64:
  // 704.
  NodeStorage f32 = NodeStorage::create(128, 16, 8);
  EXPECT_EQ(f32.vector_offset(), 132u);
  EXPECT_EQ(f32.metadata_offset(), 644u);
  EXPECT_EQ(f32.node_size(), 704u);
  // SQ8 keeps one byte per dimension instead of four: 132 + 128 = 260, and 265 rounds up to 320.
  NodeStorage sq8 = NodeStorage::create_sq8(128, 16, 8);
  EXPECT_EQ(sq8.metadata_offset(), 260u);
  EXPECT_EQ(sq8.node_size(), 320u);
  EXPECT_EQ(NodeStorage::create(15, 2, 8).node_size(), 128u);  // 4 + 16 + 60 + 5 = 85 → 128
  // Creating a storage takes no memory for records; the first allocated node does.
  EXPECT_EQ(f32.memory_usage(), 0u);
}

TEST(NodeStorage, GrowthKeepsEveryRecord) {
  NodeStorage s = NodeStorage::create(4, 2, 4);
  EXPECT_EQ(s.allocate_node(), 0u);
  // The first node brings room for 64 records at once.
  EXPECT_EQ(s.memory_usage(), 64 * s.node_size());
  std::vector<float> v = {1, 2, 3, 4};
  s.set_vector(0, v);
  s.set_slot(0, 77);
  s.set_level(0, 3);
  const std::uint32_t ids[] = {1, 2, 3};
  for (int i = 1; i < 65; ++i) s.allocate_node();
  s.set_neighbors(0, ids);
  // The bytes are copied out, since growth moves the records and a pointer into the old block
  // would not survive it.
  std::vector<std::byte> before(s.node_ptr(0), s.node_ptr(0) + s.node_size());
  s.allocate_node();  // the 66th record doubles the capacity
  // The 4 · 1 bytes are the single stored norm: node 0 is the one node that was given a vector.
  EXPECT_EQ(s.memory_usage(), 128 * s.node_size() + 4 * 1);
  EXPECT_EQ(0, std::memcmp(before.data(), s.node_ptr(0), s.node_size()));
  EXPECT_EQ(s.slot(0), 77u);
  EXPECT_EQ(s.level(0), 3u);
  EXPECT_EQ(s.neighbors(0).size(), 3u);
  // A record never written to reads as an empty list and slot 0, so new records have to start out
  // as zeros.
  EXPECT_TRUE(s.neighbors(64).empty());
  EXPECT_EQ(s.slot(64), 0u);
  // The stored norm is the squared one: 1 + 4 + 9 + 16 = 30. A node without a vector has none,
  // which is told apart from a norm of 0.
  EXPECT_EQ(*s.get_norm(0), 30.0f);
  EXPECT_FALSE(s.get_norm(1).has_value());
}

TEST(NodeStorage, NodesAppendedAtOnceAreWrittenFromSeveralThreadsAsOneByOne) {
  constexpr std::size_t DIM = 7, N = 300;
  std::vector<float> data(N * DIM);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>((i * 37) % 101) / 7.0f - 5.0f;
  // A view into `data`, which must outlive the threads that read through it.
  auto row = [&](std::size_t i) { return std::span<const float>(data.data() + i * DIM, DIM); };

  NodeStorage one = NodeStorage::create(DIM, 4, 4);
  NodeStorage many = NodeStorage::create(DIM, 4, 4);
  one.allocate_node();
  many.allocate_node();  // an earlier node: the batch starts after it
  for (std::size_t i = 0; i < N; ++i) {
    const std::uint32_t node = one.allocate_node();
    one.set_vector(node, row(i));
    one.set_slot(node, static_cast<std::uint32_t>(3 * i));
    one.set_level(node, static_cast<std::uint8_t>(i % 3));
  }
  // Returns the id of the first node of the batch; the rest follow without gaps, so input row i
  // belongs to node i + 1.
  ASSERT_EQ(many.allocate_nodes(N), 1u);  // also grows past the first capacity
  ASSERT_EQ(many.len(), N + 1);
  std::vector<std::thread> threads;
  // Thread t takes rows t, t + 4, t + 8 and so on: neighbouring records are written by different
  // threads, but no record by two. Allocation is finished before the threads start, as growth
  // would move the block under them.
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < N; i += 4) {
        const auto node = static_cast<std::uint32_t>(i + 1);
        many.set_vector(node, row(i));
        many.set_slot(node, static_cast<std::uint32_t>(3 * i));
        many.set_level(node, static_cast<std::uint8_t>(i % 3));
      }
    });
  }
  for (auto& t : threads) t.join();

  // Compares whole records, padding included, from node 0 on, so a write that strayed into a
  // neighbouring record would show up too.
  EXPECT_EQ(0, std::memcmp(one.node_ptr(0), many.node_ptr(0), (N + 1) * one.node_size()));
  EXPECT_EQ(one.norms(), many.norms());
  EXPECT_EQ(one.self_dots(), many.self_dots());
}

TEST(NodeStorage, ContractViolationsThrowInsteadOfAborting) {
  // With m = 2 a level-0 list holds at most 4 ids: four fit exactly, five are one too many.
  // Repeated ids and a link to the node itself are accepted; the length is what counts here.
  NodeStorage s = NodeStorage::create(4, 2, 4);
  s.allocate_node();
  std::vector<std::uint32_t> four = {0, 0, 0, 0}, five = {0, 0, 0, 0, 0};
  s.set_neighbors(0, four);
  try {
    s.set_neighbors(0, five);
    FAIL();
  } catch (const HNSWError& e) {
    EXPECT_STREQ(e.what(), "Internal error: Too many neighbors: 5 > 4");
  }
  try {
    s.slot(1);
    FAIL();
  } catch (const HNSWError& e) {
    EXPECT_STREQ(e.what(), "Internal error: Node ID 1 out of bounds (len=1)");
  }
  // A vector of the wrong length is reported as NodeStorageError; the parallel builder catches
  // that type around set_vector and turns it into an HNSWError.
  EXPECT_THROW(s.set_vector(0, std::vector<float>{1, 2}), NodeStorageError);
}

TEST(NodeStorage, UpperLevelsAreCreatedOnDemand) {
  NodeStorage s = NodeStorage::create(4, 2, 8);
  s.allocate_node();
  // Setting level 3 first creates levels 1 to 3, with 1 and 2 left empty. Reading a level above
  // the highest gives an empty list, not an error.
  s.set_neighbors_at_level(0, 3, {5, 6});
  EXPECT_EQ(s.upper_neighbors().upper_level_count(0), 3u);
  EXPECT_TRUE(s.neighbors_at_level_cow(0, 1).empty());
  EXPECT_EQ(s.neighbors_at_level_cow(0, 3).to_vector(), (std::vector<std::uint32_t>{5, 6}));
  EXPECT_TRUE(s.neighbors_at_level_cow(0, 4).empty());
  s.allocate_upper_levels(0, 2);  // never shortens
  EXPECT_EQ(s.upper_neighbors().upper_level_count(0), 3u);
}

// A mapped upper-level region: header, one entry per node, payloads.
struct Region {
  std::vector<std::byte> bytes;
  // Copied with memcpy because `at` need not be aligned once the region starts at an odd offset.
  // Nothing checks the range: `bytes` must be sized beforehand.
  void u32(std::size_t at, std::uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
  void u64(std::size_t at, std::uint64_t v) { std::memcpy(bytes.data() + at, &v, 8); }
};

// The result points into r.bytes and owns nothing, so the region must outlive it and must not be
// resized. Later writes through r are seen by the next read, which the tests use to damage a
// region already mapped.
UpperNeighborsStorage mapped(const Region& r, std::size_t offset, std::size_t node_count) {
  UpperNeighborsMmap m;
  m.mmap.data = r.bytes.data() + offset;
  m.mmap.size = r.bytes.size() - offset;
  m.node_count = node_count;
  // Counted from the start of the region: a 16-byte header and 16 bytes per node, so 48 for two
  // nodes. The offsets inside the node entries count from here.
  m.payload_offset = 16 + 16 * node_count;
  m.nodes_with_upper = 1;
  m.max_neighbors_upper = 4;
  return UpperNeighborsStorage(m);
}

TEST(UpperNeighborsMmap, ReadsListsAndTreatsDamageAsEmpty) {
  for (std::size_t offset : {0u, 1u}) {  // aligned: borrowed; unaligned: copied
    Region r;
    // Header, two node entries, then 20 bytes of payload: a count and two ids for level 1, a count
    // and one id for level 2.
    r.bytes.resize(offset + 16 + 32 + 4 + 8 + 4 + 4);
    const std::size_t payload = offset + 16 + 32;
    r.u64(offset + 16, 0);   // node 0: payload at 0
    r.u32(offset + 24, 2);   // two levels
    r.u32(payload, 2);       // level 1: [7, 8]
    r.u32(payload + 4, 7);
    r.u32(payload + 8, 8);
    // Level 2 begins right behind level 1's 4 + 2·4 = 12 bytes, so its place depends on the count
    // of the level below.
    r.u32(payload + 12, 1);  // level 2: [9]
    r.u32(payload + 16, 9);
    UpperNeighborsStorage u = mapped(r, offset, 2);
    EXPECT_EQ(u.upper_level_count(0), 2u);
    EXPECT_EQ(u.neighbors_at_level(0, 1).to_vector(), (std::vector<std::uint32_t>{7, 8}));
    EXPECT_EQ(u.neighbors_at_level(0, 2).to_vector(), (std::vector<std::uint32_t>{9}));
    EXPECT_TRUE(u.neighbors_at_level(0, 3).empty());
    EXPECT_TRUE(u.neighbors_at_level(5, 1).empty());  // entry beyond the region
    EXPECT_EQ(u.upper_level_count(5), 0u);
    r.u32(payload, 5);  // count above max_neighbors_upper
    EXPECT_TRUE(u.neighbors_at_level(0, 1).empty());
    // The count is put right again, so that the next read can fail on the payload offset alone.
    r.u32(payload, 2);
    r.u64(offset + 16, 1u << 30);  // payload offset past the end
    EXPECT_TRUE(u.neighbors_at_level(0, 1).empty());
    // A mapped region is read-only: asking for levels throws, even for a node that already has
    // them.
    EXPECT_THROW(u.allocate_upper_levels(0, 1), HNSWError);
  }
}

// The allocation-free read gives the ids the list read gives, in place when
// the region is aligned and through the caller's buffer when it is not, and
// an empty list wherever the list read finds damage.
TEST(UpperNeighborsMmap, ReadingIntoABufferMatchesTheListRead) {
  for (std::size_t offset : {0u, 1u, 2u}) {
    Region r;
    r.bytes.resize(offset + 16 + 32 + 4 + 8 + 4 + 4);
    const std::size_t payload = offset + 16 + 32;
    r.u64(offset + 16, 0);
    r.u32(offset + 24, 2);
    r.u32(payload, 2);
    r.u32(payload + 4, 7);
    r.u32(payload + 8, 8);
    r.u32(payload + 12, 1);
    r.u32(payload + 16, 9);
    const UpperNeighborsStorage u = mapped(r, offset, 2);
    auto expect_same = [&](std::uint32_t node, std::size_t level) {
      // A fresh buffer for each read, so ids left by an earlier call cannot pass for a result.
      std::vector<std::uint32_t> buffer;
      const std::span<const std::uint32_t> ids = u.neighbors_at_level_into(node, level, buffer);
      EXPECT_EQ(std::vector<std::uint32_t>(ids.begin(), ids.end()),
                u.neighbors_at_level(node, level).to_vector())
          << "offset " << offset << " node " << node << " level " << level;
      // The place is checked for non-empty lists only, since the data pointer of an empty span or
      // vector says nothing. Offset 2 is covered because it is even and still misaligned for
      // 4-byte ids.
      if (!ids.empty()) {
        EXPECT_EQ(ids.data() == buffer.data(), offset % 4 != 0);
      }
    };
    for (std::size_t level : {0u, 1u, 2u, 3u}) {
      expect_same(0, level);
      expect_same(5, level);
    }
    r.u32(payload, 0);  // an empty list, read with nothing in the buffer yet
    expect_same(0, 1);
    r.u32(payload, 5);  // count above max_neighbors_upper
    expect_same(0, 1);
    r.u32(payload, 2);
    r.u64(offset + 16, 1u << 30);  // payload offset past the end
    expect_same(0, 1);
  }
  // Owned lists are read in place.
  UpperNeighborsStorage owned;
  // Node 3 is the first node given levels here; the ids below it need no call of their own.
  owned.allocate_upper_levels(3, 2);
  owned.set_neighbors_at_level(3, 2, {4, 5, 6});
  std::vector<std::uint32_t> buffer;
  const auto ids = owned.neighbors_at_level_into(3, 2, buffer);
  EXPECT_EQ(std::vector<std::uint32_t>(ids.begin(), ids.end()), (std::vector<std::uint32_t>{4, 5, 6}));
  // An untouched buffer shows that the ids came straight from the owned list.
  EXPECT_TRUE(buffer.empty());
  EXPECT_TRUE(owned.neighbors_at_level_into(3, 3, buffer).empty());
  EXPECT_TRUE(owned.neighbors_at_level_into(9, 1, buffer).empty());
}

TEST(NodeStorage, ReorderFollowsBreadthFirstOrder) {
  NodeStorage s = NodeStorage::create(2, 1, 4);
  for (std::uint32_t i = 0; i < 5; ++i) {
    s.allocate_node();
    s.set_vector(i, std::vector<float>{static_cast<float>(i), 0});
    s.set_slot(i, 100 + i);
  }
  s.set_neighbors(0, std::vector<std::uint32_t>{2});
  s.set_neighbors(2, std::vector<std::uint32_t>{4, 0});
  s.set_neighbors(4, std::vector<std::uint32_t>{1});
  s.set_neighbors_at_level(2, 1, {4});
  // From node 2 the walk meets 4 and 0, then 1 through 4, giving the order 2, 4, 0, 1, 3. The
  // returned mapping is indexed by old id and gives the new one: old 0 is now 2, old 4 is now 1.
  auto mapping = s.reorder_bfs(2);
  EXPECT_EQ(mapping, (std::vector<std::uint32_t>{2, 3, 0, 4, 1}));
  EXPECT_EQ(std::vector<std::uint32_t>(s.neighbors(0).begin(), s.neighbors(0).end()),
            (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(s.slot(0), 102u);
  EXPECT_EQ(s.vector(1)[0], 4.0f);
  EXPECT_EQ(*s.get_norm(1), 16.0f);  // norms move with their nodes
  // Ids inside upper lists are renumbered as well: old node 2's list {4} is found under node 0 as
  // {1}.
  EXPECT_EQ(s.neighbors_at_level_cow(0, 1).to_vector(), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(s.slot(4), 103u);  // unreachable node 3 comes last
}

// A storage of `n` nodes with vectors, slots, level-0 links and a few upper
// lists derived from the node number; `spare` nodes of room beyond them.
NodeStorage linked_storage(std::uint32_t n, std::size_t spare) {
  NodeStorage s = NodeStorage::create(3, 2, 4);
  // Reserves exactly n + spare records; with spare 0 the block is full after the loop, which is
  // what lets a reorder work in place.
  s.reserve(n + spare);
  for (std::uint32_t i = 0; i < n; ++i) {
    s.allocate_node();
    s.set_vector(i, std::vector<float>{static_cast<float>(i), 1.0f, -static_cast<float>(i % 7)});
    s.set_slot(i, 1000 + i);
    s.set_level(i, i % 5 == 0 ? 1 : 0);
    s.set_neighbors(i, std::vector<std::uint32_t>{(i + 1) % n, (i * 7 + 3) % n, (i * 13 + 5) % n});
    if (i % 5 == 0) {
      s.allocate_upper_levels(i, 1);
      s.set_neighbors_at_level(i, 1, {(i + 5) % n, (i + 10) % n});
    }
  }
  // Runs after the vectors are set, since the self dot products are computed from them; the
  // reorder test then checks that they move along with the nodes.
  s.compute_self_dots();
  return s;
}

TEST(NodeStorage, ReorderInPlaceMatchesReorderIntoNewBlock) {
  // Exactly filled storage moves its records within the block; storage with
  // spare room moves them into a new block. Both must give the same bytes.
  constexpr std::uint32_t n = 200;
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t i = 0; i < n; ++i) order[i] = (i * 37 + 11) % n;  // 37 is prime to 200: a permutation
  std::swap(order[3], order[4]);  // cycles of several lengths
  NodeStorage exact = linked_storage(n, 0);
  NodeStorage roomy = linked_storage(n, 50);
  const std::size_t exact_memory = exact.memory_usage();
  // `order` lists old ids by new position, the reverse of the returned mapping, which gives the
  // new id for an old one.
  const auto exact_mapping = exact.apply_reorder(order);
  const auto roomy_mapping = roomy.apply_reorder(order);
  EXPECT_EQ(exact_mapping, roomy_mapping);
  ASSERT_EQ(exact.node_bytes().size(), roomy.node_bytes().size());
  EXPECT_EQ(0, std::memcmp(exact.node_bytes().data(), roomy.node_bytes().data(), exact.node_bytes().size()));
  EXPECT_EQ(exact.self_dots(), roomy.self_dots());
  EXPECT_EQ(exact.memory_usage(), exact_memory);
  EXPECT_EQ(roomy.memory_usage(), exact_memory);  // the spare room is gone
  for (std::uint32_t i = 0; i < n; ++i) {
    // For i = 0 the old node is 11: its slot is 1011, and its links to 12, 80 and 148 must appear
    // as the mapping's entries for those ids, in the same order.
    const std::uint32_t old = order[i];
    EXPECT_EQ(exact.slot(i), 1000 + old);
    EXPECT_EQ(exact.vector(i)[0], static_cast<float>(old));
    const std::vector<std::uint32_t> links(exact.neighbors(i).begin(), exact.neighbors(i).end());
    EXPECT_EQ(links, (std::vector<std::uint32_t>{exact_mapping[(old + 1) % n], exact_mapping[(old * 7 + 3) % n],
                                                 exact_mapping[(old * 13 + 5) % n]}));
    if (old % 5 == 0) {
      EXPECT_EQ(exact.neighbors_at_level_cow(i, 1).to_vector(),
                (std::vector<std::uint32_t>{exact_mapping[(old + 5) % n], exact_mapping[(old + 10) % n]}));
    }
  }
}

// Rows shared out keep their bytes while the storage grows and renumbers
// its nodes; once let go, an exactly filled storage renumbers in place again.
TEST(NodeStorage, SharedVectorRowsOutliveGrowthAndReorder) {
  constexpr std::uint32_t n = 200;
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t i = 0; i < n; ++i) order[i] = (i * 37 + 11) % n;
  NodeStorage s = linked_storage(n, 0);
  // The reference result comes from a storage whose rows were never shared, so sharing may change
  // where the records lie but not what they hold.
  const NodeStorage expected_after = [&] {
    NodeStorage copy = linked_storage(n, 0);
    copy.apply_reorder(order);
    return copy;
  }();
  auto rows = s.share_vector_rows();
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->count, n);
  EXPECT_EQ(rows->stride, s.node_size());
  // The rows are a view into the records, not a copy: the stride is the full record size and the
  // first row starts at node 0's vector.
  EXPECT_EQ(rows->first, s.node_ptr(0) + s.vector_offset());
  const auto row = [&](std::uint32_t i) {
    const auto* v = reinterpret_cast<const float*>(rows->first + std::size_t{i} * rows->stride);
    return std::vector<float>(v, v + 3);
  };
  const std::byte* shared_block = s.node_ptr(0);
  s.apply_reorder(order);  // in place unless shared
  // While rows are held the old block must stay as it is, so the reorder has to write into a new
  // one.
  EXPECT_NE(s.node_ptr(0), shared_block);
  EXPECT_EQ(0, std::memcmp(s.node_bytes().data(), expected_after.node_bytes().data(), s.node_bytes().size()));
  s.allocate_node();  // growth moves the records once more
  // Row i still shows the vector node i had before the reorder, because the view keeps the old
  // numbering.
  for (std::uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(row(i), (std::vector<float>{static_cast<float>(i), 1.0f, -static_cast<float>(i % 7)})) << i;
  }
  rows.reset();

  NodeStorage exact = linked_storage(n, 0);
  const std::byte* block = exact.node_ptr(0);
  {
    // The handle ends with this scope, before the reorder; the unchanged block address below shows
    // that nothing holds the records any more.
    const auto held = exact.share_vector_rows();  // and let go again
    EXPECT_TRUE(held.has_value());
  }
  exact.apply_reorder(order);
  EXPECT_EQ(exact.node_ptr(0), block);
  EXPECT_EQ(0, std::memcmp(exact.node_bytes().data(), expected_after.node_bytes().data(), exact.node_bytes().size()));

  // Codes are not vectors, and an empty storage has none to share.
  NodeStorage sq8 = NodeStorage::create_sq8(4, 2, 4);
  sq8.allocate_node();
  sq8.set_vector(0, std::vector<float>{1, 2, 3, 4});
  EXPECT_FALSE(sq8.share_vector_rows().has_value());
  EXPECT_FALSE(NodeStorage::create(4, 2, 4).share_vector_rows().has_value());
}

TEST(NodeStorage, ReorderRefusesWhatIsNotAPermutation) {
  // In turn: 1 twice and 2 missing, an id past the last node, and one entry too few for four
  // nodes.
  for (const std::vector<std::uint32_t>& order :
       {std::vector<std::uint32_t>{0, 1, 1, 3}, std::vector<std::uint32_t>{0, 1, 2, 4},
        std::vector<std::uint32_t>{0, 1, 2}}) {
    NodeStorage s = linked_storage(4, 0);
    const std::vector<std::byte> before(s.node_bytes().begin(), s.node_bytes().end());
    EXPECT_THROW(s.apply_reorder(order), HNSWError);
    // The order is refused before any record is moved, so a caller that catches the error still
    // has its storage intact.
    EXPECT_EQ(0, std::memcmp(before.data(), s.node_bytes().data(), before.size()));
  }
}

TEST(NodeStorage, Sq8TrainsOnThe256thVector) {
  NodeStorage s = NodeStorage::create_sq8(8, 2, 4);
  std::vector<std::vector<float>> vs;
  for (int i = 0; i < 256; ++i) {
    vs.push_back(std::vector<float>(8));
    for (int j = 0; j < 8; ++j) vs.back()[j] = static_cast<float>((i * 7 + j * 3) % 50) / 10.0f;
  }
  for (std::uint32_t i = 0; i < 255; ++i) {
    s.allocate_node();
    s.set_vector(i, vs[i]);
  }
  EXPECT_FALSE(s.sq8_trained());
  // Until training the original floats are still available, so the vector comes back exactly, and
  // distance_sq8 has no answer yet.
  EXPECT_EQ(*s.get_dequantized(254), vs[254]);
  compression::QueryPrep prep;
  EXPECT_FALSE(s.distance_sq8(prep, 0).has_value());
  s.allocate_node();
  s.set_vector(255, vs[255]);
  ASSERT_TRUE(s.sq8_trained());
  EXPECT_TRUE(s.training_buffer().empty());
  auto q = s.prepare_query(vs[10]);
  ASSERT_TRUE(q.has_value());
  // Nodes 0 and 10 were stored before training and must have received codes by it; 255 is the
  // vector that set it off.
  for (std::uint32_t i : {0u, 10u, 255u}) {
    auto d = s.distance_sq8(*q, i);
    ASSERT_TRUE(d.has_value());
    auto v = *s.get_dequantized(i);
    float exact = 0;
    for (int j = 0; j < 8; ++j) exact += (vs[10][j] - v[j]) * (vs[10][j] - v[j]);
    // The reference distance uses the decoded vector, which leaves the query's rounding as the
    // difference. The fixed 0.05 matters for node 10, the query itself, where the relative part is
    // close to zero.
    EXPECT_NEAR(*d, exact, 0.01f * exact + 0.05f) << i;  // the query is quantized too
  }
}

TEST(NodeStorage, Sq8AboveTheDimensionLimitStaysUntrained) {
  // One dimension above the 65,535 that SQ8 supports. Creating the storage and filling 255 nodes
  // still works, because the limit first matters when training starts.
  NodeStorage s = NodeStorage::create_sq8(65536, 1, 2);
  std::vector<float> v(65536, 0.5f);
  for (std::uint32_t i = 0; i < 255; ++i) {
    s.allocate_node();
    s.set_vector(i, v);
  }
  s.flush_sq8_training();  // the training error is dropped
  EXPECT_FALSE(s.sq8_trained());
  s.allocate_node();
  // The 256th vector starts training by itself, and here the error does reach the caller, unlike
  // in the flush above.
  EXPECT_THROW(s.set_vector(255, v), NodeStorageError);
  EXPECT_FALSE(s.sq8_trained());
}

}  // namespace
}  // namespace ruvonex::vector::hnsw::node_storage::node_storage_test
