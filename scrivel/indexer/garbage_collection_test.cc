/*
 * Checks that garbage collection deletes the files no live segment record names and leaves the
 * rest. The fixture pairs a segment inventory with a managed directory in RAM, and the test ends a
 * record's life by resetting the optional that holds it. Its steps build on one another, because
 * they share that inventory and directory.
 */
#include "scrivel/indexer/garbage_collection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "scrivel/directory/ram_directory.h"

namespace scrivel::indexer::garbage_collection_test {
namespace {

using index::SegmentComponent;
using index::SegmentId;
using index::SegmentMeta;

class GarbageCollectionTest : public ::testing::Test {
 protected:
  void write_files(const SegmentMeta& meta) {
    // Terminated without content: the collector is judged by which files exist, not by what they
    // hold.
    for (const auto& file : meta.list_files()) directory_.open_write(file)->terminate();
  }
  std::vector<std::string> collect() {
    auto result = garbage_collect_files(directory_, *inventory_);
    EXPECT_TRUE(result.failed_to_delete_files.empty());
    // Sorted so that comparisons don't depend on the order of deletion.
    std::sort(result.deleted_files.begin(), result.deleted_files.end());
    return result.deleted_files;
  }
  static std::vector<std::string> sorted_files(const SegmentMeta& meta) {
    // Not sorted here, so matching collect() relies on list_files() iterating in ascending order.
    const auto files = meta.list_files();
    return std::vector<std::string>(files.begin(), files.end());
  }

  std::shared_ptr<index::SegmentMetaInventory> inventory_ = index::SegmentMetaInventory::create();
  directory::ManagedDirectory directory_ = directory::ManagedDirectory::wrap(directory::RamDirectory::create().box_clone());
};

TEST_F(GarbageCollectionTest, CollectsFilesNoLiveRecordNames) {
  const SegmentMeta kept = inventory_->new_segment_meta(SegmentId::generate_random(), 10);
  std::optional<SegmentMeta> merged_away = inventory_->new_segment_meta(SegmentId::generate_random(), 10);
  write_files(kept);
  write_files(*merged_away);
  // No segment record names these two files, yet they must outlast every collection below.
  directory_.atomic_write(index::META_FILEPATH, common::Bytes());
  directory_.atomic_write(directory::MANAGED_FILEPATH, common::Bytes());
  const auto lock = directory_.acquire_lock(directory::INDEX_WRITER_LOCK());

  // A searcher still holds the merged-away segment: nothing is collected.
  std::optional<SegmentMeta> searcher_copy = merged_away;
  merged_away.reset();
  EXPECT_TRUE(collect().empty());
  // Listed before the reset, which drops the last holder of this record.
  const std::vector<std::string> merged_away_files = sorted_files(*searcher_copy);
  searcher_copy.reset();
  EXPECT_EQ(collect(), merged_away_files);

  // Newer deletes: the older deletes file goes once no record names it.
  std::optional<SegmentMeta> older = kept.with_delete_meta(1, 7);
  const SegmentMeta newer = kept.with_delete_meta(3, 42);
  const std::string older_path = older->relative_path(SegmentComponent::Delete);
  directory_.open_write(older_path)->terminate();
  directory_.open_write(newer.relative_path(SegmentComponent::Delete))->terminate();
  // Both records are alive, so neither deletes file may go.
  EXPECT_TRUE(collect().empty());
  older.reset();
  directory_.delete_file(older_path);  // gone by hand beforehand: still counted as deleted
  EXPECT_EQ(collect(), std::vector<std::string>{older_path});
  // A path reported once, even one already missing, must not be reported again.
  EXPECT_TRUE(collect().empty());
  EXPECT_TRUE(directory_.exists(newer.relative_path(SegmentComponent::Delete)));
  EXPECT_TRUE(directory_.exists(index::META_FILEPATH));
  EXPECT_TRUE(directory_.exists(directory::MANAGED_FILEPATH));
  EXPECT_TRUE(directory_.exists(directory::INDEX_WRITER_LOCK().filepath));
  for (const auto component : {SegmentComponent::Postings, SegmentComponent::Store}) {
    EXPECT_TRUE(directory_.exists(kept.relative_path(component)));
  }
}

}  // namespace
}  // namespace scrivel::indexer::garbage_collection_test
