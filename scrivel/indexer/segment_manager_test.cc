/*
 * Checks SegmentManager through its public calls: registering and replacing entries, committing,
 * dropping segments without live documents, and starting and ending merges. The fixture makes the
 * records through one inventory and gives every entry a cursor of one delete queue, so a test only
 * chooses document and deletion counts. Segment ids are random, so lists whose order depends on
 * the ids are compared sorted, while start_merge results are compared in the order requested.
 */
#include "scrivel/indexer/segment_manager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "scrivel/error/error.h"
#include "src/base/base_testing.h"

namespace scrivel::indexer::segment_manager_test {
namespace {

using index::SegmentId;
using index::SegmentMeta;
using ruvonex::base::testing::error_of;

class SegmentManagerTest : public ::testing::Test {
 protected:
  // With deleted at 0 the record carries no deletion data at all, instead of a deletion count of
  // zero.
  SegmentMeta meta(std::uint32_t max_doc, std::uint32_t deleted = 0) {
    SegmentMeta m = inventory_->new_segment_meta(SegmentId::generate_random(), max_doc);
    return deleted > 0 ? m.with_delete_meta(deleted, 7) : m;
  }
  SegmentEntry entry(const SegmentMeta& m) { return SegmentEntry(m, queue_.cursor()); }
  // Sorts, because the registers list by random id and the order differs from run to run; the
  // expected side goes through sorted().
  static std::vector<SegmentId> ids(const std::vector<SegmentMeta>& metas) {
    std::vector<SegmentId> out;
    for (const auto& m : metas) out.push_back(m.id());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Keeps the order given, unlike the overload for records, so that a start_merge result in the
  // wrong order fails the test.
  static std::vector<SegmentId> ids(const std::vector<SegmentEntry>& entries) {
    std::vector<SegmentId> out;
    for (const auto& e : entries) out.push_back(e.segment_id());
    return out;
  }
  static std::vector<SegmentId> sorted(std::vector<SegmentId> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  std::shared_ptr<index::SegmentMetaInventory> inventory_ = index::SegmentMetaInventory::create();
  DeleteQueue queue_;
};

TEST_F(SegmentManagerTest, RegistrationCommitAndListing) {
  const SegmentMeta c1 = meta(10), c2 = meta(20), u1 = meta(5);
  SegmentManager manager({c1, c2}, queue_.cursor());
  manager.add_segment(entry(u1));
  const SegmentMeta u1_with_deletes = u1.with_delete_meta(2, 3);
  // Three entries are expected below, not four, and the deletion count of 2 shows that the later
  // entry won over the first one, which had none.
  manager.add_segment(entry(u1_with_deletes));  // same id: replaces

  const auto entries = manager.segment_entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].segment_id(), u1.id());  // uncommitted first
  EXPECT_EQ(entries[0].meta().num_deleted_docs(), 2u);
  const auto [committed, uncommitted] = manager.get_mergeable_segments({});
  EXPECT_EQ(ids(committed), sorted({c1.id(), c2.id()}));
  EXPECT_EQ(ids(uncommitted), (std::vector<SegmentId>{u1.id()}));
  // With every id excluded, both lists must come back empty although the registers still hold all
  // three segments.
  const auto [none_committed, none_uncommitted] = manager.get_mergeable_segments({c1.id(), c2.id(), u1.id()});
  EXPECT_TRUE(none_committed.empty());
  EXPECT_TRUE(none_uncommitted.empty());

  // The argument is a full list made before commit() empties the registers, so c1, c2 and u1 all
  // survive and u1 moves over to the committed side.
  manager.commit(manager.segment_entries());
  EXPECT_EQ(ids(manager.committed_segment_metas()), sorted({c1.id(), c2.id(), u1.id()}));
  EXPECT_TRUE(manager.get_mergeable_segments({}).second.empty());
  // Committing an empty list forgets every segment, since both registers are emptied before the
  // given entries go in.
  manager.commit({});
  EXPECT_TRUE(manager.segment_entries().empty());
}

TEST_F(SegmentManagerTest, CommittedMetasDropSegmentsWithoutLiveDocuments) {
  // Of 4 documents, 4 deleted leaves none alive and 3 deleted leaves one, so only the first
  // segment may be dropped.
  const SegmentMeta all_deleted = meta(4, 4), live = meta(4, 3);
  SegmentManager only({all_deleted}, queue_.cursor());
  EXPECT_TRUE(only.committed_segment_metas().empty());
  // Depends on the call above: listing the committed records is what removes the dead entry from
  // the register.
  EXPECT_TRUE(only.segment_entries().empty());
  SegmentManager two({all_deleted, live}, queue_.cursor());
  EXPECT_EQ(ids(two.committed_segment_metas()), (std::vector<SegmentId>{live.id()}));
}

TEST_F(SegmentManagerTest, MergesStartAndEndInOneRegister) {
  const SegmentMeta c1 = meta(10), c2 = meta(20), u1 = meta(5), u2 = meta(6), merged = meta(11);
  SegmentManager manager({c1, c2}, queue_.cursor());
  manager.add_segment(entry(u1));
  manager.add_segment(entry(u2));

  // Starting a merge is const and takes nothing out, so the same segments are still there for the
  // end_merge calls further down.
  EXPECT_EQ(ids(manager.start_merge({c2.id(), c1.id()})), (std::vector<SegmentId>{c2.id(), c1.id()}));
  EXPECT_EQ(ids(manager.start_merge({u2.id(), u1.id()})), (std::vector<SegmentId>{u2.id(), u1.id()}));
  // Both ids are known, but each sits in a different register, so neither register holds the whole
  // list.
  EXPECT_EQ(error_of<error::ScrivelError>([&] { manager.start_merge({c1.id(), u1.id()}); }),
            "An invalid argument was passed: 'Merge operation sent for segments that are not all uncommitted or "
            "committed.'");

  const std::string gone_message =
      "An invalid argument was passed: 'The segments that were merged could not be found in the SegmentManager. "
      "This is not necessarily a bug, and can happen after a rollback for instance.'";
  EXPECT_EQ(error_of<error::ScrivelError>([&] { manager.end_merge({c1.id(), u1.id()}, entry(merged)); }),
            gone_message);
  // The refused merge removed neither c1 nor u1 and did not add the merged entry: still two
  // committed and two uncommitted.
  EXPECT_EQ(manager.segment_entries().size(), 4u);

  // The merged entry lands in the register its sources came from, leaving it as the only
  // uncommitted segment.
  EXPECT_EQ(manager.end_merge({u1.id(), u2.id()}, entry(merged)), SegmentsStatus::Uncommitted);
  EXPECT_EQ(ids(manager.get_mergeable_segments({}).second), (std::vector<SegmentId>{merged.id()}));
  // Without a merged entry the sources are removed and nothing takes their place, so the committed
  // register ends up empty.
  EXPECT_EQ(manager.end_merge({c1.id(), c2.id()}, std::nullopt), SegmentsStatus::Committed);
  EXPECT_TRUE(manager.committed_segment_metas().empty());
  // The merge above already removed c1, so a second merge naming it finds no register that holds
  // it.
  EXPECT_EQ(error_of<error::ScrivelError>([&] { manager.end_merge({c1.id()}, std::nullopt); }), gone_message);
}

}  // namespace
}  // namespace scrivel::indexer::segment_manager_test
