/*
 * These tests run deletions over a bare bitset, over a newly written segment in memory, and over a
 * registered segment whose deletes go to a file. They push deletions with chosen opstamps into a
 * queue, apply them up to a target, then compare the surviving documents with a literal list. The
 * cursor carries unapplied deletions from one call to the next, so its final position is part of
 * several expected results. The file-based tests judge the outcome by reopening the segment from
 * the record its entry holds.
 */
#include "scrivel/indexer/delete_application.h"

#include <gtest/gtest.h>

#include <vector>

#include "scrivel/error/error.h"
#include "scrivel/indexer/indexer_testing.h"
#include "scrivel/query/vec_scorer_testing.h"
#include "scrivel/reader/segment_reader.h"
#include "src/base/base_testing.h"

namespace scrivel::indexer::delete_application_test {
namespace {

using ruvonex::base::testing::error_of;

using testing::matching;

// Probes the ids below max_value in turn, so the list comes out in increasing order and compares
// directly with a literal vector.
std::vector<std::uint32_t> alive_docs(const common::BitSet& bitset) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t d = 0; d < bitset.max_value(); ++d) {
    if (bitset.contains(d)) out.push_back(d);
  }
  return out;
}

// A new segment holds documents stamped 3 and 5; both match every deletion.
TEST(ComputeDeletedBitset, RemovesOnlyDocumentsAddedBeforeTheDeletion) {
  struct Case {
    const char* name;
    std::vector<Opstamp> deletes;
    std::vector<std::uint32_t> alive;
    bool changed;
    std::optional<Opstamp> cursor_left_on;
  };
  const std::vector<Case> cases = {
      {"delete 4 removes the document added at 3, keeps the one added at 5", {4}, {1}, true, std::nullopt},
      {"delete 6 is above the segment's last document: left for later", {6}, {0, 1}, false, 6},
      {"delete 2 comes before both", {2}, {0, 1}, false, std::nullopt},
      {"deletes 4 and 6", {4, 6}, {1}, true, 6},
  };
  const std::vector<Opstamp> doc_opstamps = {3, 5};
  const query::testing::RamSegment segment(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteQueue queue;
    DeleteCursor cursor = queue.cursor();
    // A stamper made for a single push gives the deletion exactly the wanted opstamp, as its first
    // stamp is its starting value. The listed opstamps must rise, because the cursor stops at the
    // first deletion above the target.
    for (const Opstamp opstamp : c.deletes) queue.push(Stamper(opstamp), matching({0, 1}));
    common::BitSet alive = common::BitSet::with_max_value_and_full(2);
    // The target 5 is the last document's opstamp. With deletes 4 and 6, deletion 4 removes
    // document 0 (3 < 4) and spares document 1 (5 < 4 is false), while 6 is above the target and
    // stays under the cursor.
    EXPECT_EQ(compute_deleted_bitset(alive, segment, cursor, DocToOpstampMapping::with_map(doc_opstamps), 5),
              c.changed);
    EXPECT_EQ(alive_docs(alive), c.alive);
    EXPECT_EQ(alive.len(), c.alive.size());
    const DeleteOperation* left = cursor.get();
    EXPECT_EQ(left ? std::optional<Opstamp>(left->opstamp) : std::nullopt, c.cursor_left_on);
  }
}

TEST(ComputeDeletedBitset, WithoutAMapEveryMatchIsRemovedUpToTheTarget) {
  DeleteQueue queue;
  DeleteCursor cursor = queue.cursor();
  queue.push(Stamper(10), matching({1, 3}));
  queue.push(Stamper(11), matching({3, 4}));  // 3 again: counted once
  queue.push(Stamper(12), matching({0}));
  common::BitSet alive = common::BitSet::with_max_value_and_full(5);
  // Deletions 10 and 11 are within the target and clear 1, 3 and 4; 12 is above it, so document 0
  // survives.
  EXPECT_TRUE(compute_deleted_bitset(alive, query::testing::RamSegment(5), cursor, DocToOpstampMapping::none(), 11));
  EXPECT_EQ(alive_docs(alive), (std::vector<std::uint32_t>{0, 2}));
  // Five documents less three distinct ones; taking 3 off the count twice would give 1.
  EXPECT_EQ(alive.len(), 2u);
  ASSERT_NE(cursor.get(), nullptr);
  EXPECT_EQ(cursor.get()->opstamp, 12u);
}

// A damaged postings list can name a document the segment does not have.
TEST(ComputeDeletedBitset, MatchPastMaxDocIsCorruption) {
  const std::vector<Opstamp> doc_opstamps = {3, 5};
  // The bound has to be checked before the mapping is consulted: with a map, document 2 would
  // index past the two opstamps; without one, it would go straight to a bitset of two documents.
  for (const auto& mapping : {DocToOpstampMapping::none(), DocToOpstampMapping::with_map(doc_opstamps)}) {
    DeleteQueue queue;
    DeleteCursor cursor = queue.cursor();
    auto damaged = std::make_unique<testing::DocsWeight>(std::vector<query::DocId>{1, 2});
    damaged->unchecked();
    queue.push(Stamper(9), std::move(damaged));
    common::BitSet alive = common::BitSet::with_max_value_and_full(2);
    EXPECT_EQ(error_of<error::ScrivelError>([&] {
                compute_deleted_bitset(alive, query::testing::RamSegment(2), cursor, mapping, 9);
              }),
              "Data corrupted: 'Data corruption: deleted document 2 is not below max_doc 2.'");
  }
}

std::vector<std::uint32_t> alive_on_disk(const index::Index& index, const index::SegmentMeta& meta) {
  // Opening the segment anew from the record makes the answer come from the deletes file that
  // record names, not from a bitset in memory.
  const auto reader = reader::SegmentReader::open(index.segment(meta));
  return reader.doc_ids_alive();
}

TEST(ApplyDeletes, NewSegmentKeepsDocumentsAddedAfterTheDeletion) {
  const index::Index index = testing::ram_index();
  const std::vector<Opstamp> doc_opstamps = {3, 5};
  const index::SegmentMeta meta = testing::write_segment(index, 2);

  DeleteQueue queue;
  DeleteCursor idle = queue.cursor();
  // Nothing queued: the segment is not even opened.
  const index::SegmentMeta missing = index.new_segment_meta(index::SegmentId::generate_random(), 2);
  EXPECT_EQ(apply_deletes(index.segment(missing), idle, doc_opstamps), std::nullopt);

  DeleteCursor cursor = queue.cursor();
  queue.push(Stamper(4), matching({0, 1}));
  queue.push(Stamper(6), matching({0, 1}));
  // The target is the largest document opstamp, 5, so only deletion 4 runs, and it removes
  // document 0 alone.
  const auto alive = apply_deletes(index.segment(meta), cursor, doc_opstamps);
  ASSERT_TRUE(alive.has_value());
  EXPECT_EQ(alive_docs(*alive), (std::vector<std::uint32_t>{1}));
  ASSERT_NE(cursor.get(), nullptr);
  EXPECT_EQ(cursor.get()->opstamp, 6u);  // left for the commit

  DeleteQueue other;
  DeleteCursor other_cursor = other.cursor();
  other.push(Stamper(4), matching({7}));
  // Document 7 is not in this segment of two documents, so nothing is removed and the result is
  // none rather than a full bitset.
  EXPECT_EQ(apply_deletes(index.segment(meta), other_cursor, doc_opstamps), std::nullopt);
}

TEST(AdvanceDeletes, WritesADeletesFileOnlyWhenMoreDocumentsAreDeleted) {
  const index::Index index = testing::ram_index();
  DeleteQueue queue;
  const index::SegmentMeta meta = testing::write_segment(index, 5);
  SegmentEntry entry(meta, queue.cursor());

  // Nothing queued, no bitset: nothing to do.
  advance_deletes(index.segment(entry.meta()), entry, 3);
  EXPECT_FALSE(entry.meta().deletes().has_value());

  queue.push(Stamper(4), matching({1, 3}));
  queue.push(Stamper(8), matching({0}));
  // The segment is made from the entry's current record at each call: the record changes once a
  // deletes file is written, and the next call has to start from those deletions.
  advance_deletes(index.segment(entry.meta()), entry, 6);  // applies 4, not 8
  ASSERT_TRUE(entry.meta().deletes().has_value());
  // Two documents are deleted, and the record carries the target 6, not the deletion's own opstamp
  // 4.
  EXPECT_EQ(*entry.meta().deletes(), (index::DeleteMeta{2, 6}));
  EXPECT_EQ(alive_on_disk(index, entry.meta()), (std::vector<std::uint32_t>{0, 2, 4}));

  // The same target again, then a deletion of documents already gone.
  advance_deletes(index.segment(entry.meta()), entry, 6);
  queue.push(Stamper(9), matching({1}));
  const index::SegmentMeta before = entry.meta();
  // Without this step the target 10 would take in deletion 8 too, which removes document 0 and
  // would call for a new file.
  entry.delete_cursor().advance();  // past 8, which is not applied here
  advance_deletes(index.segment(entry.meta()), entry, 10);
  EXPECT_EQ(entry.meta().deletes(), before.deletes());
  EXPECT_FALSE(index.directory().exists(meta.with_delete_meta(2, 10).relative_path(index::SegmentComponent::Delete)));

  // A later deletion adds to those on disk.
  queue.push(Stamper(11), matching({4}));
  advance_deletes(index.segment(entry.meta()), entry, 12);
  // The count covers the whole segment: 1 and 3 from before, plus 4 now. Document 0 is still alive
  // because deletion 8 was stepped over.
  EXPECT_EQ(*entry.meta().deletes(), (index::DeleteMeta{3, 12}));
  EXPECT_EQ(alive_on_disk(index, entry.meta()), (std::vector<std::uint32_t>{0, 2}));
}

TEST(AdvanceDeletes, InMemoryDeletionsOfANewSegmentReachTheDisk) {
  const index::Index index = testing::ram_index();
  DeleteQueue queue;
  common::BitSet alive = common::BitSet::with_max_value_and_full(3);
  alive.remove(1);
  SegmentEntry entry(testing::write_segment(index, 3), queue.cursor(), alive);
  // The queue is empty, yet a file is needed: the entry's bitset already lacks document 1 and its
  // record names no deletes file.
  advance_deletes(index.segment(entry.meta()), entry, 7);
  EXPECT_EQ(*entry.meta().deletes(), (index::DeleteMeta{1, 7}));
  EXPECT_EQ(alive_on_disk(index, entry.meta()), (std::vector<std::uint32_t>{0, 2}));
}

// Opstamps repeat after a restart: a commit interrupted before "meta.json"
// was written leaves a deletes file that a later commit wants to write again.
TEST(AdvanceDeletes, ReplacesADeletesFileNoLiveRecordNames) {
  const index::Index index = testing::ram_index();
  DeleteQueue queue;
  SegmentEntry entry(testing::write_segment(index, 4), queue.cursor());
  const index::SegmentMeta original = entry.meta();
  const std::string path = original.with_delete_meta(1, 20).relative_path(index::SegmentComponent::Delete);
  {
    auto leftover = index.directory().open_write(path);
    common::write_all_to(*leftover, common::Bytes(std::vector<std::uint8_t>{1, 2, 3}));
    leftover->terminate();
  }
  queue.push(Stamper(15), matching({2}));
  // This must be built before the entry advances. The copied cursor still has deletion 15 ahead of
  // it; copied afterwards, it would have nothing to apply, no file to write, and the conflict
  // below would not arise.
  SegmentEntry racing(original, entry.delete_cursor());
  advance_deletes(index.segment(entry.meta()), entry, 20);
  EXPECT_EQ(*entry.meta().deletes(), (index::DeleteMeta{1, 20}));
  EXPECT_EQ(alive_on_disk(index, entry.meta()), (std::vector<std::uint32_t>{0, 1, 3}));

  // A file that a live record names is never replaced.
  try {
    // The same segment and target give the same file name, which the first entry's record now
    // names.
    advance_deletes(index.segment(original), racing, 20);
    ADD_FAILURE() << "replaced a deletes file in use";
  } catch (const error::ScrivelError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::OpenWriteError);
  }
  // The refused write must leave the file in use as it was.
  EXPECT_EQ(alive_on_disk(index, entry.meta()), (std::vector<std::uint32_t>{0, 1, 3}));
}

}  // namespace
}  // namespace scrivel::indexer::delete_application_test
