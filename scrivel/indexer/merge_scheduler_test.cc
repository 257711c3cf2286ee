#include "scrivel/indexer/merge_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "scrivel/indexer/index_writer.h"
#include "scrivel/indexer/indexer_testing.h"
#include "scrivel/indexer/writer_testing.h"

namespace scrivel::indexer::merge_scheduler_test {
namespace {

using error::ErrorKind;
using error::ScrivelError;
using index::SegmentId;
using testing::committed_ids;
using testing::doc;
using testing::engine_threads_once;
using testing::eventually;
using testing::id_index;
using testing::id_term;

constexpr std::size_t BUDGET = 15'000'000;

std::vector<SegmentId> committed_segment_ids(const index::Index& index) {
  std::vector<SegmentId> ids;
  for (const auto& meta : index.load_metas().segments) ids.push_back(meta.id());
  return ids;
}

// Merges started by hand on a writer whose policy proposes none.
class MergeSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_.segment_updater().set_merge_policy(std::make_shared<testing::NoMergePolicy>());
  }
  // One committed segment per list.
  void commit_segments(const std::vector<std::vector<std::uint64_t>>& segments) {
    for (const auto& ids : segments) {
      for (const auto id : ids) writer_.add_document(doc(index_, id));
      writer_.commit();
    }
  }
  std::optional<index::SegmentMeta> merge(std::vector<SegmentId> ids) {
    const Opstamp opstamp = writer_.segment_updater().load_meta()->opstamp;
    return std::move(
               scheduler_.start_merge(writer_.segment_updater(), MergeOperation(scheduler_.inventory(), opstamp, ids)))
        .wait();
  }

  index::Index index_ = id_index();
  IndexWriter writer_ = IndexWriter::create_with_num_threads(index_, 1, BUDGET);
  MergeScheduler scheduler_;
};

TEST_F(MergeSchedulerTest, MergedSegmentReplacesItsSourcesWithoutTheirDeletedDocuments) {
  commit_segments({{1, 2}, {3}, {4, 5}});
  writer_.delete_term(id_term(index_, 2));
  writer_.delete_term(id_term(index_, 4));
  const Opstamp committed = writer_.commit();
  std::vector<SegmentId> sources = committed_segment_ids(index_);
  ASSERT_EQ(sources.size(), 3u);

  const std::optional<index::SegmentMeta> merged = merge(sources);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->max_doc(), 3u);
  EXPECT_FALSE(merged->has_deletes());
  EXPECT_EQ(committed_segment_ids(index_), std::vector<SegmentId>{merged->id()});
  EXPECT_EQ(committed_ids(index_), (std::vector<std::uint64_t>{1, 3, 5}));
  // "meta.json" keeps the last commit's opstamp.
  EXPECT_EQ(index_.load_metas().opstamp, committed);
  EXPECT_TRUE(scheduler_.inventory()->segment_in_merge().empty());
  // The sources' files are collected.
  for (const SegmentId& id : sources) {
    EXPECT_FALSE(index_.directory().exists(id.uuid_string() + ".idx"));
  }
}

// Committed segments without a live document leave "meta.json" at the
// commit, so only the merge itself can meet them.
TEST(MergeTest, SourcesWithoutAliveDocumentsGiveNoSegment) {
  const index::Index index = testing::ram_index();
  DeleteQueue queue;
  const index::SegmentMeta emptied = testing::write_segment(index, 3).with_delete_meta(3, 1);
  const std::size_t num_records = index.inventory().all().size();
  EXPECT_FALSE(merge(index, {SegmentEntry(emptied, queue.cursor()), SegmentEntry(emptied, queue.cursor())}, 5));
  EXPECT_EQ(index.inventory().all().size(), num_records);
}

TEST_F(MergeSchedulerTest, RefusedAndFailedMergesLeaveTheSegmentsAsTheyWere) {
  commit_segments({{1}, {2}});
  const std::vector<SegmentId> committed = committed_segment_ids(index_);

  try {
    merge({committed[0], SegmentId::generate_random()});
    ADD_FAILURE() << "merged";
  } catch (const ScrivelError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(e.text(), "Merge operation sent for segments that are not all uncommitted or committed.");
  }
  EXPECT_TRUE(scheduler_.inventory()->segment_in_merge().empty());

  // A source whose files cannot be read fails the merge on its thread.
  index_.directory().delete_file(committed[1].uuid_string() + ".store");
  EXPECT_THROW(merge(committed), ScrivelError);
  EXPECT_TRUE(scheduler_.inventory()->segment_in_merge().empty());
  EXPECT_EQ(committed_segment_ids(index_), committed);
}

// A writer that goes kills its updater; a merge that has not started by
// then gives up at once (nobody could take its segment) and writes
// nothing, and its sources stay in "meta.json".
TEST_F(MergeSchedulerTest, MergeOfAKilledUpdaterWritesNothing) {
  commit_segments({{1, 2}, {3}});
  const std::vector<SegmentId> committed = committed_segment_ids(index_);
  const std::vector<std::uint8_t> managed = index_.directory().atomic_read(".managed.json");
  writer_.segment_updater().kill();
  try {
    merge(committed);
    ADD_FAILURE() << "merged";
  } catch (const ScrivelError& e) {
    EXPECT_EQ(e.text(), "Segment updater killed");
  }
  EXPECT_EQ(index_.directory().atomic_read(".managed.json"), managed);
  EXPECT_EQ(committed_segment_ids(index_), committed);
  EXPECT_EQ(committed_ids(index_), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(scheduler_.inventory()->segment_in_merge().empty());
}

// A running merge gives up once its stop flag is set: the sources stay
// and no segment record of the merge is left.
TEST(MergeTest, SetStopFlagEndsTheMerge) {
  const index::Index index = id_index();
  {
    IndexWriter writer = IndexWriter::create_with_num_threads(index, 1, BUDGET);
    writer.segment_updater().set_merge_policy(std::make_shared<testing::NoMergePolicy>());
    for (std::uint64_t id = 0; id < 3; ++id) {
      writer.add_document(doc(index, id));
      writer.commit();
    }
  }
  DeleteQueue queue;
  std::vector<SegmentEntry> entries;
  for (const auto& meta : index.load_metas().segments) entries.emplace_back(meta, queue.cursor());
  // The merged segment's record leaves the inventory with the merge.
  const std::size_t num_records = index.inventory().all().size();
  const std::atomic<bool> stop{true};
  try {
    (void)merge(index, entries, index.load_metas().opstamp, &stop);
    ADD_FAILURE() << "merged";
  } catch (const ScrivelError& e) {
    EXPECT_EQ(e.text(), "Segment updater killed");
  }
  EXPECT_EQ(index.inventory().all().size(), num_records);
  EXPECT_EQ(committed_ids(index), (std::vector<std::uint64_t>{0, 1, 2}));
  // Without the flag set the same merge runs.
  const std::atomic<bool> go{false};
  const std::optional<SegmentEntry> merged = merge(index, entries, index.load_metas().opstamp, &go);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->meta().max_doc(), 3u);
}

// With the writer's own scheduler: the eighth committed segment starts a
// merge of all eight, which ends on its own.
TEST(MergeSchedulingTest, WriterMergesCommittedSegmentsOnItsOwn) {
  const index::Index index = id_index();
  {
    IndexWriter writer = IndexWriter::create_with_num_threads(index, 1, BUDGET);
    Opstamp last_commit = 0;
    for (std::uint64_t id = 0; id < 8; ++id) {
      writer.add_document(doc(index, id));
      last_commit = writer.commit();
    }
    EXPECT_TRUE(eventually([&] { return committed_segment_ids(index).size() == 1; }));
    EXPECT_EQ(committed_ids(index), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(index.load_metas().opstamp, last_commit);
  }
  EXPECT_EQ(engine_threads_once({}), std::multiset<std::string>{});
}

}  // namespace
}  // namespace scrivel::indexer::merge_scheduler_test
