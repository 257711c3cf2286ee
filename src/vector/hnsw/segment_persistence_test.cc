/*
 * Checks segment files from both ends: segments built here are saved, their bytes compared with
 * fixed offsets, then loaded and compared with the segment they came from. Builders and byte
 * helpers come first, and the tests for layout, round trips, older versions and damaged input rest
 * on them. Damage tests copy a small valid file, change bytes at known offsets and hand the copy
 * to the reader through an in-memory mapping. The offsets hold only for a one-byte metric block, a
 * nine-byte parameter block and a present entry point, so a change to the header encoding moves
 * nearly all of them.
 */
#include "src/vector/hnsw/segment_persistence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "src/base/huge_pages.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/data_testing.h"
#include "src/vector/hnsw/files_testing.h"

namespace ruvonex::vector::hnsw::segment_persistence::segment_persistence_test {
namespace {

using index::HNSWIndex;
using node_storage::Mapping;
using node_storage::NodeStorage;
using testing::clustered;
using testing::read_all;
using testing::ScratchDir;
using testing::spans;
using testing::write_all;

// Ties the construction list to m, so m = 4 gives ef_construction = 16; the remaining parameters
// keep their defaults.
HNSWParams params_with_m(std::size_t m) {
  HNSWParams p;
  p.m = m;
  p.ef_construction = 4 * m;
  return p;
}

// Builds in parallel and then freezes the graph; `base` must not be empty, because its first
// vector supplies the dimension.
FrozenSegment build_segment(const std::vector<std::vector<float>>& base, Metric metric, bool sq8,
                            std::uint64_t id, HNSWParams params = {}) {
  HNSWIndex g = HNSWIndex::build_parallel_from_refs(base[0].size(), params, metric, sq8, spans(base));
  std::vector<std::uint32_t> slots(base.size());
  // Slots are made to differ from positions in `base`: vector 0 reports slot 3 and vector 37
  // reports slot 373. A reader that lost the stored slots and fell back to positions would fail
  // the comparisons.
  for (std::uint32_t i = 0; i < slots.size(); ++i) slots[i] = 10 * i + 3;
  g.remap_slots(slots);
  return FrozenSegment(std::move(g), id);
}

// Copies through memcpy because header fields are unaligned, such as the u32 values at 21 and 43.
// The value is taken in host byte order, so the expectations assume a little-endian machine.
// Nothing is bounds-checked: `at + sizeof(T)` must lie within `b`.
template <class T>
T load_at(const std::vector<std::byte>& b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// Callers name T explicitly because it sets how many bytes change: a plain literal such as 9 would
// deduce int and overwrite four bytes where a u16 count has two. The range must already exist; the
// vector is not grown.
template <class T>
void store_at(std::vector<std::byte>& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// A loaded segment shares its mapping, so the bytes are copied into a vector that the mapping
// itself owns. The caller's buffer may then be changed or destroyed while the segment lives.
Mapping in_memory(const std::vector<std::byte>& bytes) {
  auto owned = std::make_shared<std::vector<std::byte>>(bytes);
  return Mapping{owned, owned->data(), owned->size()};
}

// Asks both segments for 10 hits with a candidate list of 64 and compares them in rank order.
// Distances must be equal without tolerance, since both sides should compute from identical stored
// data.
void expect_same_searches(const FrozenSegment& a, const FrozenSegment& b,
                          const std::vector<std::vector<float>>& queries) {
  for (const auto& q : queries) {
    const auto x = a.search(q, 10, 64);
    const auto y = b.search(q, 10, 64);
    // Stops this helper on a size mismatch, because the loop below indexes `y` by the length of
    // `x`.
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(x[i].slot, y[i].slot);
      EXPECT_EQ(x[i].distance, y[i].distance);
    }
  }
}

// Compares neighbour lists including their order, not just as sets. The level counts are asserted
// first so that neither storage is asked for a level it lacks.
void expect_same_graph(const NodeStorage& a, const NodeStorage& b) {
  ASSERT_EQ(a.len(), b.len());
  for (std::uint32_t n = 0; n < a.len(); ++n) {
    ASSERT_EQ(a.upper_neighbors().upper_level_count(n), b.upper_neighbors().upper_level_count(n));
    // The upper level count leaves out level 0, hence `<=`: a node with two upper levels has
    // levels 0, 1 and 2 compared.
    for (std::size_t l = 0; l <= a.upper_neighbors().upper_level_count(n); ++l) {
      EXPECT_EQ(a.neighbors_at_level_cow(n, l).to_vector(), b.neighbors_at_level_cow(n, l).to_vector());
    }
  }
}

TEST(SegmentFile, HeaderIsByteExactAndTheNodeBlockStartsAt128) {
  ScratchDir dir;
  auto base = clustered(300, 16, 1);
  const FrozenSegment seg = build_segment(base, Metric::Cosine, false, 42);
  seg.save(dir / "segment_42.bin");
  // A finished save must leave no temporary file beside the target.
  EXPECT_FALSE(std::filesystem::exists(dir / "segment_42.bin.tmp"));
  const auto b = read_all(dir / "segment_42.bin");
  EXPECT_EQ(std::memcmp(b.data(), "RVSEG\0\0\0", 8), 0);
  EXPECT_EQ(load_at<std::uint32_t>(b, 8), 3u);
  EXPECT_EQ(load_at<std::uint64_t>(b, 12), 42u);
  EXPECT_EQ(static_cast<int>(b[20]), 1);
  // From here the offsets assume a present entry point: its four bytes at 21 to 24 push the metric
  // length to 25 and the parameter length to 30.
  EXPECT_EQ(load_at<std::uint32_t>(b, 21), *seg.entry_point());
  EXPECT_EQ(load_at<std::uint32_t>(b, 25), 1u);  // ML
  EXPECT_EQ(static_cast<int>(b[29]), 1);         // Cosine
  EXPECT_EQ(load_at<std::uint32_t>(b, 30), 9u);  // PL
  // The four zeros are placeholders for a float, which the copy at index 2 fills in. With the
  // block at 34, the float occupies bytes 36 to 39 and the last flag is byte 42.
  const std::uint8_t params[9] = {16, 100, 0, 0, 0, 0, 42, 8, 0};
  float ml = 0.36067376f;
  std::uint8_t expected[9];
  std::memcpy(expected, params, 9);
  std::memcpy(expected + 2, &ml, 4);
  EXPECT_EQ(std::memcmp(b.data() + 34, expected, 9), 0);
  // The vector offset follows from the record layout: neighbours begin at 4 and level 0 has room
  // for 32 u32 ids, so vectors begin at 4 + 32 × 4 = 132.
  const auto& s = seg.index().storage();
  const std::uint32_t layout[7] = {300, static_cast<std::uint32_t>(s.node_size()), 4, 132,
                                   static_cast<std::uint32_t>(s.metadata_offset()), 16, 32};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(load_at<std::uint32_t>(b, 43 + 4 * i), layout[i]) << i;
  // Seven u32 fields from 43 end the header at 71, and the next multiple of 64 is 128, leaving 57
  // fill bytes that must be zero.
  for (std::size_t i = 71; i < 128; ++i) EXPECT_EQ(static_cast<int>(b[i]), 0);
  // Guards the comparison below, which would otherwise read past the end of a short file.
  ASSERT_GE(b.size(), 128 + s.node_bytes().size());
  EXPECT_EQ(std::memcmp(b.data() + 128, s.node_bytes().data(), s.node_bytes().size()), 0);
  const std::size_t aux_at = 128 + s.node_bytes().size();
  const auto aux_len = load_at<std::uint64_t>(b, aux_at);
  // Adds up as three mode and flag bytes, a u64 norm count, 300 floats, a u64 sum count of zero
  // and the 36 retired bytes: 1255 in total.
  EXPECT_EQ(aux_len, 3 + 8 + 4 * 300 + 8 + 36u);
  EXPECT_EQ(static_cast<int>(b[aux_at + 8]), 0);  // full precision

  // Without an entry point the header is 67 bytes; the block still starts at 128.
  const FrozenSegment empty(HNSWIndex::create(16, {}, Metric::L2, false), 7);
  // With no entry-point bytes, each later field sits four bytes lower than above: metric length at
  // 21, node count at 39. With no node records either, the auxiliary length comes directly at 128.
  empty.save(dir / "segment_7.bin");
  const auto e = read_all(dir / "segment_7.bin");
  EXPECT_EQ(static_cast<int>(e[20]), 0);
  EXPECT_EQ(load_at<std::uint32_t>(e, 21), 1u);
  EXPECT_EQ(load_at<std::uint32_t>(e, 39), 0u);  // node count
  const auto aux = load_at<std::uint64_t>(e, 128);
  EXPECT_EQ(load_at<std::uint64_t>(e, 136 + aux), 0u);  // no upper-neighbour region
  EXPECT_EQ(e.size(), 136 + aux + 8);
  const FrozenSegment loaded = FrozenSegment::load_mmap(dir / "segment_7.bin");
  EXPECT_EQ(loaded.len(), 0u);
  EXPECT_FALSE(loaded.entry_point());
  EXPECT_FALSE(loaded.index().storage().is_mapped());
}

// One metric and storage mode to round-trip; `sq8` chooses quantized codes over full-precision
// vectors.
struct RoundTripCase {
  Metric metric;
  bool sq8;
};

// Runs the round trip once for each case listed in the instantiation below.
class SegmentRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(SegmentRoundTrip, LoadedSegmentSearchesLikeTheSavedOne) {
  ScratchDir dir;
  auto base = clustered(300, 12, 2);
  auto queries = clustered(20, 12, 3);
  const FrozenSegment seg = build_segment(base, GetParam().metric, GetParam().sq8, 5);
  seg.save(dir / "segment_5.bin");
  const FrozenSegment loaded = FrozenSegment::load_mmap(dir / "segment_5.bin");
  EXPECT_EQ(loaded.id(), 5u);
  EXPECT_EQ(loaded.entry_point(), seg.entry_point());
  EXPECT_EQ(loaded.distance_function(), GetParam().metric);
  const auto& a = seg.index().storage();
  const auto& b = loaded.index().storage();
  // Both the node block and the upper-neighbour region must be used in place from the file, not
  // rebuilt in memory.
  EXPECT_TRUE(b.is_mapped());
  EXPECT_EQ(b.is_sq8(), GetParam().sq8);
  EXPECT_TRUE(b.upper_neighbors().is_mapped());
  EXPECT_EQ(b.norms(), a.norms());
  EXPECT_EQ(b.sq8_sums(), a.sq8_sums());
  // Cosine distances of a mapped segment need the self dots the file omits.
  if (GetParam().metric == Metric::Cosine) {
    EXPECT_EQ(b.self_dots(), a.self_dots());
  }
  expect_same_graph(a, b);
  expect_same_searches(seg, loaded, queries);
  // Saving a loaded (mapped) segment writes the same bytes.
  loaded.save(dir / "copy.bin");
  // Equal bytes require the id, layout and auxiliary values all to survive loading, including
  // those that no search result would reveal.
  EXPECT_EQ(read_all(dir / "copy.bin"), read_all(dir / "segment_5.bin"));
}

INSTANTIATE_TEST_SUITE_P(Modes, SegmentRoundTrip,
                         ::testing::Values(RoundTripCase{Metric::L2, false}, RoundTripCase{Metric::Cosine, false},
                                           RoundTripCase{Metric::InnerProduct, false},
                                           RoundTripCase{Metric::L2, true}));

// The node block of a loaded segment moved into huge pages while another
// thread searches it: every search, during the move and after it, answers
// as the saved segment.
TEST(SegmentFile, LargeNodeBlockSearchesAlikeWhileItsPagesMove) {
  ScratchDir dir;
  auto base = clustered(4000, 512, 6);
  auto queries = clustered(30, 512, 7);
  // The node block has to be large, not the graph good: a short candidate
  // list builds it for a fraction of the default's distances.
  HNSWParams params;
  params.ef_construction = 24;
  const FrozenSegment seg = build_segment(base, Metric::L2, false, 8, params);
  // The vectors alone take 4000 × 512 × 4 = 8,192,000 bytes, just under 8 MiB (8,388,608). The 132
  // bytes of neighbour data per node add 528,000 and carry the block over, so shrinking the count
  // or dimension breaks this precondition.
  ASSERT_GE(seg.index().storage().node_bytes().size(), std::size_t{8} << 20);
  seg.save(dir / "segment_8.bin");
  const FrozenSegment loaded = FrozenSegment::load_mmap(dir / "segment_8.bin");
  std::atomic<bool> moved{false};
  std::thread searcher([&] {
    // The condition is tested after the pass, so at least one full comparison runs even if the
    // move finishes before this thread starts.
    do {
      expect_same_searches(seg, loaded, queries);
    } while (!moved.load());
  });
  // Must stay an EXPECT: a failed ASSERT would return while `searcher` is still joinable, and
  // destroying a joinable std::thread terminates the process. A result of zero would mean that
  // nothing moved and the test proved nothing.
  EXPECT_GT(base::move_into_huge_pages(loaded.index().storage().node_bytes()), 0u);
  moved.store(true);
  // The thread refers to `seg`, `loaded`, `queries` and `moved` on this stack frame, so it has to
  // be joined before they go out of scope.
  searcher.join();
  expect_same_searches(seg, loaded, queries);
  expect_same_graph(seg.index().storage(), loaded.index().storage());
}

// An SQ8 graph whose quantizer never trained holds zero codes; it is written
// at full precision from its buffered vectors instead.
TEST(SegmentFile, UntrainedSq8SegmentIsWrittenAtFullPrecision) {
  ScratchDir dir;
  auto base = clustered(60, 8, 4);
  HNSWIndex g = HNSWIndex::create(8, {}, Metric::L2, true);
  for (const auto& v : base) g.insert(v);
  // Guards the premise that 60 vectors are too few to train the quantizer; if training starts
  // earlier, the test needs a smaller set.
  ASSERT_FALSE(g.storage().sq8_trained());
  const FrozenSegment seg(std::move(g), 3);
  seg.save(dir / "segment_3.bin");
  const FrozenSegment loaded = FrozenSegment::load_mmap(dir / "segment_3.bin");
  EXPECT_FALSE(loaded.index().storage().is_sq8());
  for (std::uint32_t i = 0; i < base.size(); ++i) {
    const float* v = loaded.index().storage().vector(i);
    // Slots were not remapped here, so a slot is the position in `base`. Equality is exact because
    // the buffered floats are written without passing through codes.
    EXPECT_EQ(std::vector<float>(v, v + 8), base[loaded.index().storage().slot(i)]);
  }
  for (std::size_t i = 0; i < base.size(); i += 7) {
    // A candidate list of 60 equals the number of vectors, which leaves little room for the
    // approximate search to miss the nearest one.
    const auto hits = loaded.search(base[i], 1, 60);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].slot, seg.search(base[i], 1, 60)[0].slot);
  }
}

// Rewrites a version 3 file of a segment as version 1 or 2.
std::vector<std::byte> older_version(const FrozenSegment& seg, const std::vector<std::byte>& v3, std::uint32_t version) {
  const auto& s = seg.index().storage();
  // Seven u32 fields starting at 43 end at 71, which holds only when the segment has an entry
  // point; an empty segment cannot be passed here.
  const std::size_t header = 71;
  const auto nodes = s.node_bytes();
  // Version 1 puts node records directly after the header at 71, while version 2 aligns them to
  // 128. The zero-filled buffer below supplies the gap.
  const std::size_t data_at = version == 2 ? 128 : header;
  std::vector<std::byte> out(data_at + nodes.size(), std::byte{0});
  std::memcpy(out.data(), v3.data(), header);
  std::memcpy(out.data() + data_at, nodes.data(), nodes.size());
  // Has to follow the header copy, which brings in version 3. The other header fields are the same
  // in all three versions.
  store_at<std::uint32_t>(out, 8, version);
  if (version == 1) {
    out.resize(out.size() + 40, std::byte{0x5a});  // whatever follows is not read
    return out;
  }
  std::vector<std::byte> aux;
  const auto put = [&aux](const void* p, std::size_t n) {
    const auto* b = static_cast<const std::byte*>(p);
    aux.insert(aux.end(), b, b + n);
  };
  const std::uint8_t head[3] = {0, 0, 0};  // full precision, untrained, no parameters
  put(head, 3);
  const std::uint64_t norms = s.norms().size();
  put(&norms, 8);
  put(s.norms().data(), 4 * norms);
  const std::uint64_t zero = 0;
  put(&zero, 8);                              // no sums
  const std::uint8_t retired[2] = {0, 0};
  put(retired, 2);
  put(&zero, 8);
  std::uint64_t listed = 0;
  // The number of listed nodes precedes the entries, so it takes a pass of its own; each
  // comparison adds 0 or 1.
  for (std::uint32_t n = 0; n < s.len(); ++n) listed += s.upper_neighbors().upper_level_count(n) > 0;
  put(&listed, 8);
  for (std::uint32_t n = 0; n < s.len(); ++n) {
    // Version 2 keeps upper levels inside the auxiliary section and lists only nodes that have
    // some: u32 node, u8 level count, then per level a u16 count and the ids. A node with levels
    // of 3 and 2 neighbours takes 5 + (2 + 12) + (2 + 8) = 29 bytes.
    const auto levels = static_cast<std::uint8_t>(s.upper_neighbors().upper_level_count(n));
    if (levels == 0) continue;
    put(&n, 4);
    put(&levels, 1);
    // Starts at 1 because level 0 neighbours are already in the node records.
    for (std::size_t l = 1; l <= levels; ++l) {
      const auto ids = s.neighbors_at_level_cow(n, l).to_vector();
      const auto k = static_cast<std::uint16_t>(ids.size());
      put(&k, 2);
      put(ids.data(), 4 * ids.size());
    }
  }
  const std::uint64_t aux_len = aux.size();
  const auto* p = reinterpret_cast<const std::byte*>(&aux_len);
  out.insert(out.end(), p, p + 8);
  out.insert(out.end(), aux.begin(), aux.end());
  return out;
}

TEST(SegmentFile, Versions1And2AreRead) {
  ScratchDir dir;
  auto base = clustered(300, 8, 5);
  const FrozenSegment seg = build_segment(base, Metric::L2, false, 9);
  seg.save(dir / "v3.bin");
  const auto v3 = read_all(dir / "v3.bin");

  write_all(dir / "v2.bin", older_version(seg, v3, 2));
  const FrozenSegment v2 = FrozenSegment::load_mmap(dir / "v2.bin");
  // Upper levels from the version 2 list are held in memory, since that list is not laid out like
  // the mapped region; the graph must still match exactly.
  EXPECT_FALSE(v2.index().storage().upper_neighbors().is_mapped());
  expect_same_graph(seg.index().storage(), v2.index().storage());
  expect_same_searches(seg, v2, clustered(10, 8, 6));

  // Version 1: no alignment fill, no upper levels, full precision.
  write_all(dir / "v1.bin", older_version(seg, v3, 1));
  const FrozenSegment v1 = FrozenSegment::load_mmap(dir / "v1.bin");
  EXPECT_EQ(v1.len(), 300u);
  EXPECT_EQ(v1.index().storage().upper_neighbors().upper_level_count(*v1.entry_point()), 0u);
  // Without upper levels, results need not match the original's, so each sampled vector is only
  // required to find itself first: vector 37 must return slot 373.
  for (std::size_t i = 0; i < base.size(); i += 37) {
    const auto hits = v1.search(base[i], 5, 100);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].slot, 10 * i + 3);
  }
}

// The bytes of a small saved segment with upper levels, and its parts' offsets.
struct SmallFile {
  std::vector<std::byte> bytes;
  std::size_t node_size = 0;
  std::size_t len = 0;
  std::size_t aux_at = 0;     // offset of the auxiliary section's length
  std::size_t region_at = 0;  // offset of the region's length
};

// The scratch directory goes away on return, so the file is kept as bytes. With m = 4 and 4
// dimensions, level 0 holds 8 ids and vectors start at 4 + 8 × 4 = 36 within a record.
SmallFile small_file() {
  ScratchDir dir;
  auto base = clustered(120, 4, 7);
  const FrozenSegment seg = build_segment(base, Metric::L2, false, 1, params_with_m(4));
  seg.save(dir / "s.bin");
  SmallFile f;
  f.bytes = read_all(dir / "s.bin");
  f.node_size = seg.index().storage().node_size();
  f.len = seg.len();
  f.aux_at = 128 + f.len * f.node_size;
  // Skips the auxiliary section's u64 length and then its payload, landing on the length of the
  // upper-neighbour region.
  f.region_at = f.aux_at + 8 + load_at<std::uint64_t>(f.bytes, f.aux_at);
  // The region cases below overwrite its header fields, so the region must not be empty.
  EXPECT_GT(load_at<std::uint64_t>(f.bytes, f.region_at), 0u);
  return f;
}

// Each case makes one kind of damage and names the message of the check that should catch it.
// Counts are damaged on both sides of a limit: 2,000,000,000 norms exceed the cap of
// 1,000,000,000, whereas 900,000,000 pass it and must fail against the bytes present.
TEST(SegmentFile, DamagedFilesAreRefusedWithTheirMessage) {
  const SmallFile f = small_file();
  struct Case {
    const char* what;
    std::function<void(std::vector<std::byte>&)> damage;
    const char* message;
  };
  const std::size_t node0 = 128;
  const std::vector<Case> cases = {
      {"magic", [](auto& b) { b[0] = std::byte{'X'}; }, "Invalid segment magic: [88, 86, 83, 69, 71, 0, 0, 0]"},
      {"version", [](auto& b) { store_at<std::uint32_t>(b, 8, 4); }, "Unsupported segment version: 4 (expected 1 or 3)"},
      {"metric length", [](auto& b) { store_at<std::uint32_t>(b, 25, 5000); }, "Distance function data too large: 5000 bytes (max 4096)"},
      {"metric index", [](auto& b) { b[29] = std::byte{3}; }, "Serialization error"},
      {"params flag", [](auto& b) { b[42] = std::byte{2}; }, "Serialization error"},
      {"params", [](auto& b) { b[34] = std::byte{0}; }, "Invalid segment parameters: M must be greater than 0"},
      {"vector offset", [](auto& b) { store_at<std::uint32_t>(b, 55, 40); }, "does not match dimensions"},
      {"count", [f](auto& b) { store_at<std::uint32_t>(b, 43, static_cast<std::uint32_t>(f.len + 1000)); }, "File too small:"},
      {"entry", [f](auto& b) { store_at<std::uint32_t>(b, 21, static_cast<std::uint32_t>(f.len)); }, "entry point"},
      {"neighbour count", [](auto& b) { store_at<std::uint16_t>(b, node0, 9); }, "has 9 neighbours (max 8)"},
      {"neighbour id", [f](auto& b) {
         store_at<std::uint16_t>(b, node0, 1);
         store_at<std::uint32_t>(b, node0 + 4, static_cast<std::uint32_t>(f.len));
       }, "links to node 120"},
      {"aux length", [f](auto& b) { store_at<std::uint64_t>(b, f.aux_at, std::uint64_t{1} << 31); }, "Auxiliary data too large"},
      {"mode", [f](auto& b) { b[f.aux_at + 8] = std::byte{2}; }, "PQ storage mode is no longer supported"},
      {"mode value", [f](auto& b) { b[f.aux_at + 8] = std::byte{9}; }, "Invalid storage mode: 9"},
      {"norms count", [f](auto& b) { store_at<std::uint64_t>(b, f.aux_at + 11, 2000000000); }, "Norms length 2000000000 exceeds safety cap"},
      {"norms bytes", [f](auto& b) { store_at<std::uint64_t>(b, f.aux_at + 11, 900000000); }, "Data too short"},
      {"region length", [f](auto& b) { store_at<std::uint64_t>(b, f.region_at, std::uint64_t{1} << 31); }, "Upper-neighbor region too large"},
      {"region end", [f](auto& b) { b.erase(b.end() - 3, b.end()); }, "File too small for upper-neighbor region"},
      {"region version", [f](auto& b) { store_at<std::uint32_t>(b, f.region_at + 8, 2); }, "Unsupported upper-neighbor region version: 2"},
      {"region count", [f](auto& b) { store_at<std::uint64_t>(b, f.region_at + 16, 7); }, "Upper-neighbor node count mismatch: expected 120, got 7"},
      {"sq8 untrained", [f](auto& b) { b[f.aux_at + 8] = std::byte{1}; }, "no trained quantizer"},
  };
  for (const auto& c : cases) {
    // Starts every case from the intact bytes, so damage never accumulates and the message belongs
    // to this case alone.
    auto bytes = f.bytes;
    c.damage(bytes);
    try {
      read_segment(in_memory(bytes), "segment_1.bin");
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const HNSWError& e) {
      // Matches a fragment, which lets wording around it change; the file name is checked
      // separately.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("segment_1.bin"), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(SegmentFile, OddFlagsAndModesAreReadAsTheFormatSays) {
  const SmallFile f = small_file();
  auto legacy = f.bytes;
  legacy[f.aux_at + 8] = std::byte{3};  // older writers' full-precision mode
  EXPECT_FALSE(read_segment(in_memory(legacy), "x").index().storage().is_sq8());
  // Flag 2 means no entry point, and no entry-point bytes follow.
  ScratchDir dir;
  // An empty segment is used because its file already lacks entry-point bytes. Setting flag 2 in a
  // file that has them would shift all later fields by four.
  FrozenSegment(HNSWIndex::create(4, {}, Metric::L2, false), 2).save(dir / "e.bin");
  auto empty = read_all(dir / "e.bin");
  empty[20] = std::byte{2};
  EXPECT_FALSE(read_segment(in_memory(empty), "e").entry_point());
}

// Whatever a damaged file holds, reading it either fails with the file's name
// or gives a segment that searches without reading outside its bytes.
TEST(SegmentFile, TruncatedAndBitFlippedFilesNeverCrash) {
  const SmallFile f = small_file();
  const std::vector<float> q = {0.5f, -1.0f, 2.0f, 0.0f};
  std::size_t refused = 0;
  // Acceptance is a valid outcome, since a flip inside a vector leaves a well-formed file; the
  // search then exercises the loaded graph and its hits are ignored. Exceptions other than
  // HNSWError escape and fail the test.
  const auto attempt = [&](const std::vector<std::byte>& bytes) {
    try {
      const FrozenSegment s = read_segment(in_memory(bytes), "fuzz.bin");
      s.search(q, 5, 20);
    } catch (const HNSWError& e) {
      ++refused;
      EXPECT_NE(std::string(e.what()).find("fuzz.bin"), std::string::npos) << e.what();
    }
  };
  // Tries prefixes of 0, 13, 26 and so on bytes, so cuts fall inside fields as well as between
  // them.
  for (std::size_t n = 0; n < f.bytes.size(); n += 13) {
    attempt(std::vector<std::byte>(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(n)));
  }
  // The fixed seed makes a failing sequence repeatable.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 3000; ++i) {
    auto bytes = f.bytes;
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int j = 0; j < flips; ++j) {
      // Half of the flips land in the header, aux and region, where the checks are.
      const std::size_t at = (rng() % 2) ? rng() % bytes.size() : (rng() % 2 ? rng() % 128 : f.aux_at + rng() % (bytes.size() - f.aux_at));
      // Flips one bit of one byte; two flips may hit the same bit and cancel, leaving an intact
      // file that is rightly accepted.
      bytes[at] ^= static_cast<std::byte>(1u << (rng() % 8));
    }
    attempt(bytes);
  }
  // Ensures that the checks were reached at all, without fixing how many inputs they refuse.
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace ruvonex::vector::hnsw::segment_persistence::segment_persistence_test
