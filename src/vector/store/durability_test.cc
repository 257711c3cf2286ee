/*
 * Checks StoreDurability against a fake backend whose failures are switched on by flags and whose
 * calls are recorded as strings. The persistent tests drive a real RecordStore through a failing
 * checkpoint and then a working one, and read back the dirty slots, the renumbering flag and the
 * recorded calls. The in-memory test runs the same steps without a handle and expects them to do
 * nothing except count changes.
 */
#include "src/vector/store/durability.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/vector/store/backend_testing.h"
#include "src/vector/store/errors_testing.h"

namespace ruvonex::vector::store::durability_test {
namespace {

using testing::error_of;
using Calls = std::vector<std::string>;

// The fake backend with a vector file, telling which checkpoint ran.
class VecFileBackend : public FakeBackend {
 public:
  // Always true, so in these tests the renumbering flag alone decides between the incremental and
  // the full checkpoint.
  bool has_vec_file() const override { return true; }
  void checkpoint_incremental(const ruvo::RecordSource& records, const ruvo::Bitmap& dirty,
                              const ruvo::file::CheckpointOptions& options) override {
    // Recorded before the base call, so that an attempt which then fails still shows up in calls.
    calls.push_back("incremental");
    FakeBackend::checkpoint_incremental(records, dirty, options);
  }
  void checkpoint_full(const ruvo::RecordSource& records, const ruvo::file::CheckpointOptions& options) override {
    calls.push_back("full");
    FakeBackend::checkpoint_full(records, options);
  }
};

// The handle inside durability owns the backend; the raw pointer lets a test set failures and read
// calls, and is valid only while that handle lives.
struct Persistent {
  Persistent() {
    auto owned = std::make_unique<VecFileBackend>();
    backend = owned.get();
    durability = std::make_unique<StoreDurability>(std::make_shared<StorageHandle>(std::move(owned)));
  }
  VecFileBackend* backend;
  std::unique_ptr<StoreDurability> durability;
};

// Leaves two live records of dimension 2, both in dirty slots.
void add_two_records(RecordStore& records) {
  records.set_dimensions(2);
  records.set("a", {1.0f, 2.0f}, std::nullopt);
  records.set("b", {3.0f, 4.0f}, std::nullopt);
}

// The default header has dimensions 0, so the checkpoint does not call set_dimensions on the
// backend.
void checkpoint(StoreDurability& durability, RecordStore& records) {
  durability.checkpoint_records(HeaderValues{}, records, [] { return ruvo::file::CheckpointOptions{}; });
}

TEST(StoreDurabilityTest, InMemoryCountsChangesAndWritesNothing) {
  StoreDurability durability(nullptr);
  EXPECT_FALSE(durability.is_persistent());
  EXPECT_FALSE(durability.path().has_value());
  EXPECT_EQ(durability.wal_len(), 0u);
  EXPECT_FALSE(durability.wal_full());
  EXPECT_FALSE(durability.files_replaced());
  durability.sync();
  durability.put_config("quantization", 1);
  RecordStore records;
  add_two_records(records);
  checkpoint(durability, records);
  // The checkpoint wrote nothing, so the table still owes both slots.
  EXPECT_EQ(records.take_dirty_slots().cardinality(), 2u);

  // A new count does not claim complete files; that takes a mark, and the next noted change takes
  // it away again.
  EXPECT_FALSE(durability.files_hold_everything());
  durability.mark_files_complete();
  EXPECT_TRUE(durability.files_hold_everything());
  { const ChangeCount::Note change = durability.note_change(); }
  EXPECT_FALSE(durability.files_hold_everything());
}

TEST(StoreDurabilityTest, FailedCheckpointKeepsDirtySlotsAndRenumbering) {
  Persistent p;
  RecordStore records;
  add_two_records(records);
  // Sets the flag although no compaction ran, which is enough to force the full path on a backend
  // that has a vector file.
  p.durability->note_slots_renumbered();
  p.backend->fail_checkpoint = true;
  EXPECT_EQ(error_of([&] { checkpoint(*p.durability, records); }), "disk full");
  EXPECT_TRUE(p.durability->slots_renumbered());

  p.backend->fail_checkpoint = false;
  p.backend->on_checkpoint = [](const ruvo::RecordSource&, const ruvo::file::CheckpointOptions* options) {
    ASSERT_NE(options, nullptr);
    EXPECT_TRUE(options->slots_renumbered);
  };
  checkpoint(*p.durability, records);
  // The renumbered slots went through the full checkpoint, with the slots
  // the failed one had taken; the next one may be incremental.
  EXPECT_FALSE(p.durability->slots_renumbered());
  EXPECT_TRUE(records.take_dirty_slots().isEmpty());
  // The hook expects the renumbering flag to be set, which no longer holds for the third
  // checkpoint, so it is removed first.
  p.backend->on_checkpoint = nullptr;
  checkpoint(*p.durability, records);
  // The first full is the failed attempt, the second its repeat with the flag still set. The third
  // is incremental because the success cleared the flag, and it runs although the dirty set is
  // empty by then.
  EXPECT_EQ(p.backend->calls, (Calls{"full", "full", "incremental"}));
}

TEST(StoreDurabilityTest, FailedVectorsOnlyCheckpointKeepsDirtySlots) {
  Persistent p;
  RecordStore records;
  add_two_records(records);
  p.backend->fail_checkpoint = true;
  EXPECT_EQ(error_of([&] { p.durability->checkpoint_vectors_only(records); }), "disk full");
  p.backend->fail_checkpoint = false;
  p.durability->checkpoint_vectors_only(records);
  // The failed attempt counts too: one failure and one success make 2. The second attempt reached
  // the backend only because the failure had put the slots back, since an empty set returns
  // earlier.
  EXPECT_EQ(p.backend->checkpoints, 2);
  // Nothing dirty: no checkpoint at all.
  p.durability->checkpoint_vectors_only(records);
  EXPECT_EQ(p.backend->checkpoints, 2);
}

TEST(StoreDurabilityTest, ListOfInsertsIsSyncedOnceAndTellsHowManyWereLogged) {
  Persistent p;
  const std::vector<float> vector{1.0f, 2.0f};
  const auto record_at = [&](std::size_t i) { return LoggedInsert{i == 0 ? "a" : "b", vector, "{}", std::nullopt}; };
  // Starts at a value no call here can produce, so the 2 below must come from log_inserts
  // resetting and counting.
  std::size_t logged = 99;
  p.durability->log_inserts(2, record_at, logged);
  EXPECT_EQ(logged, 2u);
  EXPECT_EQ(p.backend->calls, (Calls{"insert a 2 {}", "insert b 2 {}", "sync"}));

  p.backend->fail_log = true;
  EXPECT_EQ(error_of([&] { p.durability->log_inserts(2, record_at, logged); }), "disk full");
  // The first append throws before the counter moves, so the 2 left from the earlier call is
  // replaced by 0.
  EXPECT_EQ(logged, 0u);
}

TEST(StoreDurabilityTest, AttachGivesPathAndOpenRepairsAreHandedOverOnce) {
  StoreDurability durability(nullptr);
  durability.attach(std::make_shared<StorageHandle>(std::make_unique<FakeBackend>()), "db");
  EXPECT_TRUE(durability.is_persistent());
  EXPECT_EQ(durability.path(), "db");
  durability.add_open_repair("rebuilt");
  EXPECT_EQ(durability.take_open_repairs(), std::vector<std::string>{"rebuilt"});
  EXPECT_TRUE(durability.take_open_repairs().empty());
}

}  // namespace
}  // namespace ruvonex::vector::store::durability_test
