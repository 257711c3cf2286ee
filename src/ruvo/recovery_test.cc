#include "src/ruvo/recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "src/base/endian.h"
#include "src/ruvo/error.h"
#include "src/ruvo/ruvo_testing.h"

namespace ruvonex::ruvo::file {
namespace {

using ruvo::testing::FakeRecords;
using ruvo::testing::read_bytes;
using ruvo::testing::TempDir;
using ruvo::testing::write_bytes;
using Bytes = std::vector<std::uint8_t>;

void set_mtime(const std::string& path, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Writes a main file by hand with the given manifest and data bytes placed at 8192.
void write_main_file(const std::string& path, std::uint32_t d, manifest::RuvoManifest m,
                     const Bytes& data) {
  header::RuvoHeader h;
  h.dimensions = d;
  const auto hb = h.to_bytes();
  Bytes file(hb.begin(), hb.end());
  file.resize(8192);
  file.insert(file.end(), data.begin(), data.end());
  const std::uint64_t offset = file.size();
  const auto enc = m.encode();
  const auto mh = header::ManifestHeader::create(enc).to_bytes();
  file.insert(file.end(), mh.begin(), mh.end());
  file.insert(file.end(), enc.begin(), enc.end());
  const auto footer = header::RuvoFooter::create(offset, file.size()).to_bytes();
  file.insert(file.end(), footer.begin(), footer.end());
  write_bytes(path, file);
}

class RecoveryTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string db = dir.file("db");
};

TEST_F(RecoveryTest, VectorFileRowsAndZeroRows) {
  {
    auto f = RuvoFile::create(db, 16);
    FakeRecords records;
    records.add("a", std::vector<float>(16, 1.0f));
    records.add("b", std::vector<float>(16, 0.0f));  // a real zero vector
    records.add("c", std::vector<float>(16, 2.0f));
    records.remove("c");
    f->checkpoint_full(records, {});
  }
  // 200 bytes: three whole rows of 64 bytes, the last 8 bytes unread; the
  // third row (slot 2, deleted) is replaced by zeros and has no id.
  Bytes vecs = read_bytes(db + ".vecs");
  vecs.resize(200, 0);
  write_bytes(db + ".vecs", vecs);
  auto f = RuvoFile::open(db);
  const auto state = load_recovery_state(*f);
  const auto& v = state.snapshot.vectors;
  ASSERT_EQ(v.size(), 3u);
  ASSERT_TRUE(v[0].has_value());
  EXPECT_EQ((*v[0])[15], 1.0f);
  ASSERT_TRUE(v[1].has_value());  // zero row of a slot with an id
  EXPECT_FALSE(v[2].has_value());  // deleted
  EXPECT_FALSE(state.slim_snapshot_loaded);
  EXPECT_EQ(state.dimensions, 16u);
  EXPECT_EQ(state.snapshot.id_to_slot.size(), 2u);
}

TEST_F(RecoveryTest, ShortOrMissingVectorFileIsDamage) {
  {
    auto f = RuvoFile::create(db, 16);
    FakeRecords records;
    records.add("a", std::vector<float>(16, 1.0f));
    records.add("b", std::vector<float>(16, 2.0f));
    f->checkpoint_full(records, {});
  }
  Bytes vecs = read_bytes(db + ".vecs");
  for (const std::size_t size : {std::size_t{100}, std::size_t{0}}) {
    vecs.resize(size);
    write_bytes(db + ".vecs", vecs);
    auto f = RuvoFile::open(db);
    try {
      load_recovery_state(*f);
      FAIL() << size;
    } catch (const RuvoError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
      EXPECT_EQ(e.path(), db + ".vecs");
      EXPECT_EQ(e.message(), "Vector file is missing or shorter than the records it holds (" +
                                 std::to_string(size / 64) + " rows, records up to slot 1)");
    }
  }
  std::filesystem::remove(db + ".vecs");
  auto f = RuvoFile::open(db);
  EXPECT_THROW(load_recovery_state(*f), RuvoError);
}

TEST_F(RecoveryTest, VectorSegmentsOfTheMainFile) {
  { RuvoFile::create(db, 8); }
  manifest::RuvoManifest m;
  Bytes data(64, 0);
  base::store_le(data.data(), 1.5f);
  m.nodes = {{8192, 40, manifest::SegmentType::Vectors},
             {8192 + 40, 24, manifest::SegmentType::Vectors},
             {1 << 30, 32, manifest::SegmentType::Vectors},  // past the end
             {0, 0, manifest::SegmentType::Vectors}};
  m.deleted.add(3);
  m.id_to_index = {{"a", 0}};
  m.metadata = {{0, R"({"k":2})"}, {1, "not json"}};
  m.config = {{"muvera_repetitions", 1}, {"muvera_partition_bits", 2}, {"muvera_seed", 3},
              {"quantization", 2}};
  write_main_file(db + ".ruvo", 8, m, data);
  auto f = RuvoFile::open(db);
  const auto state = load_recovery_state(*f);
  const auto& v = state.snapshot.vectors;
  ASSERT_EQ(v.size(), 4u);
  ASSERT_TRUE(v[0].has_value());
  EXPECT_EQ(v[0]->size(), 8u);
  EXPECT_EQ((*v[0])[0], 1.5f);
  ASSERT_TRUE(v[1].has_value());
  EXPECT_EQ(v[1]->size(), 6u);
  EXPECT_FALSE(v[2].has_value());
  EXPECT_FALSE(v[3].has_value());
  EXPECT_EQ(state.snapshot.metadata.size(), 1u);
  EXPECT_FALSE(state.snapshot.multivec_config.has_value());  // "muvera_token_dim" missing
  EXPECT_FALSE(state.quantization);
}

TEST_F(RecoveryTest, RecordsSnapshotIsUsedWhenNotOlderOrNewerByItsEpoch) {
  {
    auto f = RuvoFile::create(db, 2);
    FakeRecords records;
    records.add("a", {1, 1});
    f->checkpoint_full(records, {});
    records.add("b", {2, 2}, types::JsonValue::parse(R"({"v":1})"));
    Bitmap dirty;
    dirty.add(1);
    f->checkpoint_vectors_only(records, dirty);
  }
  const std::string main = db + ".ruvo", records = db + ".records";
  set_mtime(main, 1000);
  set_mtime(records, 1000);  // equal times: the snapshot is used
  {
    auto f = RuvoFile::open(db);
    const auto state = load_recovery_state(*f);
    EXPECT_TRUE(state.slim_snapshot_loaded);
    EXPECT_EQ(state.snapshot.id_to_slot.size(), 2u);
    EXPECT_EQ(state.slim_dirty_slots, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(state.slim_wal_epoch, 1u);
    ASSERT_EQ(state.snapshot.vectors.size(), 2u);
    EXPECT_TRUE(state.snapshot.vectors[1].has_value());
    EXPECT_EQ(state.snapshot.metadata.size(), 1u);
  }
  // Older by its time, but its epoch is above the main file's: it was
  // written after it (a copy of the files may reorder their times).
  set_mtime(records, 999);
  auto f = RuvoFile::open(db);
  const auto state = load_recovery_state(*f);
  EXPECT_TRUE(state.slim_snapshot_loaded);
  EXPECT_EQ(state.snapshot.id_to_slot.size(), 2u);
}

// A snapshot that a later rewrite replaced must not come back, whatever
// the file times say: within one clock tick they are equal, and a copy of
// the files may make the snapshot the newer of the two.
TEST_F(RecoveryTest, TheStaleSnapshotLosesWhateverItsTime) {
  for (const std::int64_t records_time : {1000, 1001}) {
    SCOPED_TRACE(records_time);
    for (const char* suffix : {".ruvo", ".records", ".vecs", ".wal", ".wal.meta"}) std::filesystem::remove(db + suffix);
    FakeRecords records;
    Bytes stale;
    {
      auto f = RuvoFile::create(db, 2);
      records.add("a", {1, 1});
      f->checkpoint_full(records, {});
      records.add("b", {2, 2});
      Bitmap dirty;
      dirty.add(1);
      f->checkpoint_vectors_only(records, dirty);
      stale = read_bytes(db + ".records");
      records.remove("a");
      f->write_ruvo_manifest(records, {});
    }
    // As if the process stopped before the rewrite removed the snapshot.
    write_bytes(db + ".records", stale);
    set_mtime(db + ".ruvo", 1000);
    set_mtime(db + ".records", records_time);
    auto f = RuvoFile::open(db);
    const auto state = load_recovery_state(*f);
    EXPECT_FALSE(state.slim_snapshot_loaded);
    EXPECT_EQ(state.snapshot.id_to_slot, (std::unordered_map<std::string, std::uint32_t>{{"b", 1}}));
  }
}

TEST_F(RecoveryTest, ReplayCutoffAndOrphanSlots) {
  {
    auto f = RuvoFile::create(db, 2);
    FakeRecords records;
    records.add("a", {1, 1});
    records.add("b", {2, 2});
    f->log_delete("a");
    f->checkpoint_full(records, {});
  }
  {
    auto f = RuvoFile::open(db);
    const auto cutoff = f->manifest_wal_replay_cutoff();
    ASSERT_TRUE(cutoff.has_value());
    EXPECT_EQ(cutoff->first, 0u);
    EXPECT_EQ(cutoff->second, std::optional<std::uint64_t>(0));
  }
  // Slot 1 loses its id in the file; a later truncation makes it an orphan.
  {
    auto f = RuvoFile::open(db);
    FakeRecords records;
    records.add("a", {1, 1});
    records.add("b", {2, 2});
    records.remove("b");
    f->checkpoint_incremental(records, Bitmap(), {});
    f->log_delete("x");
  }
  {
    Bytes vecs = read_bytes(db + ".vecs");
    vecs.resize(3 * 8, 0);
    base::store_le(vecs.data() + 16, 5.0f);  // slot 2: written, but no id owns it
    write_bytes(db + ".vecs", vecs);
  }
  // The rewrite truncated the log after it stored the log's epoch, so the
  // record logged after it is under a later epoch than the main file's.
  auto f = RuvoFile::open(db);
  ASSERT_GT(f->wal_truncation_epoch(), f->manifest_wal_replay_cutoff()->first);
  const auto state = load_recovery_state(*f);
  ASSERT_EQ(state.snapshot.vectors.size(), 3u);
  EXPECT_TRUE(state.snapshot.vectors[0].has_value());
  EXPECT_FALSE(state.snapshot.vectors[2].has_value());
}

}  // namespace
}  // namespace ruvonex::ruvo::file
