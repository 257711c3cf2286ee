/*
 * Checks the log merge policy against a table of segment sizes and deletion counts, and its debug
 * text against the defaults. Each case builds segment records with random ids, runs the policy and
 * translates the proposed ids back to input positions, so that expected levels can be written as
 * plain indexes. The comparison covers order too, both of the levels and of the segments within
 * one.
 */
#include "scrivel/indexer/merge_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace scrivel::indexer::merge_policy_test {
namespace {

using index::SegmentId;
using index::SegmentMeta;

struct Seg {
  std::uint32_t max_doc;
  std::uint32_t deleted = 0;
};

class LogMergePolicyTest : public ::testing::Test {
 protected:
  // Ids are random, so two calls with the same input give records that don't match each other; a
  // test has to pass one result to both the policy and positions().
  std::vector<SegmentMeta> metas(const std::vector<Seg>& segs) {
    std::vector<SegmentMeta> out;
    for (const auto& seg : segs) {
      SegmentMeta meta = inventory_->new_segment_meta(SegmentId::generate_random(), seg.max_doc);
      // A segment without deletions keeps its fresh record, with no delete meta attached.
      if (seg.deleted > 0) meta = meta.with_delete_meta(seg.deleted, 1);
      out.push_back(meta);
    }
    return out;
  }
  // Each candidate as positions into `segments`.
  static std::vector<std::vector<std::size_t>> positions(const std::vector<MergeCandidate>& candidates,
                                                         const std::vector<SegmentMeta>& segments) {
    std::vector<std::vector<std::size_t>> out;
    for (const auto& candidate : candidates) {
      std::vector<std::size_t> level;
      for (const auto& id : candidate.segment_ids) {
        // An id that matches no segment adds no position, so it would show up as a level shorter
        // than expected.
        for (std::size_t i = 0; i < segments.size(); ++i) {
          if (segments[i].id() == id) level.push_back(i);
        }
      }
      out.push_back(level);
    }
    return out;
  }

  std::shared_ptr<index::SegmentMetaInventory> inventory_ = index::SegmentMetaInventory::create();
};

TEST_F(LogMergePolicyTest, LevelsAndCandidates) {
  using Levels = std::vector<std::vector<std::size_t>>;
  // With a minimum of one segment every level is proposed, which makes the level boundaries
  // visible.
  LogMergePolicyOptions every_level;
  every_level.min_num_segments = 1;
  LogMergePolicyOptions pairs;
  pairs.min_num_segments = 2;
  // The minimum stays at 8, so the two-segment cases can only be proposed through the deleted
  // ratio: 600 of 1000 is 0.6 and passes 0.5, while 500 of 1000 equals it and doesn't.
  LogMergePolicyOptions half_deleted;
  half_deleted.del_docs_ratio_before_merge = 0.5f;
  struct Case {
    const char* name;
    LogMergePolicyOptions options;
    std::vector<Seg> segments;
    Levels expected;
  };
  // In the case of the most deleted segment, 100,000 less 95,000 leaves 5,000 live documents,
  // raised to 10,000 for the level. The 50,000 that follows is larger, not smaller, so it joins
  // that level and the result is {1, 0}.
  const std::vector<Case> cases = {
      {"no segment", {}, {}, {}},
      {"seven small segments", {}, std::vector<Seg>(7, {1000}), {}},
      {"eight small segments, input order", {}, std::vector<Seg>(8, {1000}), {{0, 1, 2, 3, 4, 5, 6, 7}}},
      {"at the live-count limit", {}, std::vector<Seg>(8, {10'000'000}), {{0, 1, 2, 3, 4, 5, 6, 7}}},
      {"over the live-count limit", {}, std::vector<Seg>(8, {10'000'001}), {}},
      {"deletions bring segments under the limit",
       {},
       std::vector<Seg>(8, {10'000'005, 5}),
       {{0, 1, 2, 3, 4, 5, 6, 7}}},
      {"a large segment alone, nine small ones together",
       {},
       {{5000}, {5000}, {100'000}, {5000}, {5000}, {5000}, {5000}, {5000}, {5000}, {5000}},
       {{0, 1, 3, 4, 5, 6, 7, 8, 9}}},
      {"20,000 and 12,000 share a level, 11,000 opens the next",
       every_level,
       {{11'000}, {20'000}, {12'000}},
       {{1, 2}, {0}}},
      {"most deleted segment sorts first, its live count opens the level",
       pairs,
       {{50'000}, {100'000, 95'000}},
       {{1, 0}}},
      {"deleted ratio above the bound proposes a short level", half_deleted, {{1000, 600}, {1000}}, {{0, 1}}},
      {"deleted ratio at the bound does not", half_deleted, {{1000, 500}, {1000}}, {}},
      {"empty segment has ratio 0", half_deleted, {{0}, {1000}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto segments = metas(c.segments);
    const LogMergePolicy policy(c.options);
    EXPECT_EQ(positions(policy.compute_merge_candidates(segments), segments), c.expected);
  }
}

TEST_F(LogMergePolicyTest, DebugTextNamesTheDefaults) {
  EXPECT_EQ(LogMergePolicy().debug(),
            "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, min_layer_size: 10000, "
            "level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }");
}

}  // namespace
}  // namespace scrivel::indexer::merge_policy_test
