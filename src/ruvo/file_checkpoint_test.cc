#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "src/base/endian.h"
#include "src/ruvo/error.h"
#include "src/ruvo/file.h"
#include "src/ruvo/records_snapshot.h"
#include "src/ruvo/recovery.h"
#include "src/ruvo/ruvo_testing.h"

namespace ruvonex::ruvo::file {
namespace {

using ruvo::testing::FakeRecords;
using ruvo::testing::read_bytes;
using ruvo::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

std::vector<float> row_of(const Bytes& vecs, std::uint32_t slot, std::uint32_t d) {
  std::vector<float> out(d);
  std::memcpy(out.data(), vecs.data() + std::size_t{slot} * d * 4, d * 4);
  return out;
}

class CheckpointTest : public ::testing::Test {
 protected:
  // A database of dimension 4 with a vector file: one full checkpoint of
  // `slots` records ("r0", "r1", ...).
  std::unique_ptr<RuvoFile> with_vector_file(std::uint32_t slots) {
    auto f = RuvoFile::create(db, 4);
    for (std::uint32_t i = 0; i < slots; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "r%u", i);
      records.add(id, {float(i), 0, 0, 1});
    }
    f->checkpoint_full(records, {});
    EXPECT_TRUE(f->has_vec_file());
    return f;
  }

  TempDir dir;
  std::string db = dir.file("db");
  FakeRecords records;
};

TEST_F(CheckpointTest, RewriteLayoutFollowsTheBlobs) {
  const Bytes hnsw(8192, 1), multivec(100, 2);
  const struct {
    const char* name;
    bool with_hnsw, with_multivec;
    std::vector<manifest::NodeLocation> nodes;
    std::uint64_t manifest_offset;
  } cases[] = {
      {"no blobs", false, false, {}, 8192},
      {"multivec only", false, true, {{8192, 100, manifest::SegmentType::MultiVectors}}, 16384},
      {"both",
       true,
       true,
       {{8192, 8192, manifest::SegmentType::IndexMetadata},
        {16384, 100, manifest::SegmentType::MultiVectors}},
       24576},
  };
  auto f = RuvoFile::create(db, 0);
  for (const auto& c : cases) {
    CheckpointOptions options;
    if (c.with_hnsw) options.hnsw_bytes = std::span(hnsw);
    if (c.with_multivec) options.multivec_bytes = std::span(multivec);
    f->write_ruvo_manifest(records, options);
    EXPECT_EQ(f->manifest().nodes, c.nodes) << c.name;
    const Bytes file = read_bytes(db + ".ruvo");
    const auto footer = header::RuvoFooter::from_bytes(std::span(file).last(64));
    EXPECT_EQ(footer.manifest_offset, c.manifest_offset) << c.name;
    const std::uint32_t length = base::load_le<std::uint32_t>(file.data() + c.manifest_offset);
    EXPECT_EQ(file.size(), c.manifest_offset + 8 + length + 64) << c.name;
  }
  f.reset();
  auto reopened = RuvoFile::open(db);
  ASSERT_TRUE(reopened->hnsw_index_bytes().has_value());
  EXPECT_EQ(*reopened->hnsw_index_bytes(), hnsw);
}

TEST_F(CheckpointTest, RewriteRoundTripsTheRecordTable) {
  {
    auto f = RuvoFile::create(db, 2);
    records.add("a", {1, 2}, types::JsonValue::parse(R"({"z":1,"a":[true]})"));
    records.add("b", {3, 4}, types::JsonValue::parse(R"({"k":"v"})"));
    records.add("c", {5, 6});
    records.remove("b");  // its metadata stays in the table but not in the file
    f->log_delete("x");
    f->log_delete("y");
    const Bytes edges = {4, 5, 6};
    CheckpointOptions options;
    options.edge_store_bytes = std::span(edges);
    options.multivec_config = PersistedMuveraConfig{3, 4, 99, 8, 2, std::nullopt, 50};
    f->write_ruvo_manifest(records, options);
    EXPECT_EQ(f->wal_len(), 0u);
    EXPECT_EQ(f->wal_truncation_epoch(), 1u);
    const auto& config = f->manifest().config;
    EXPECT_EQ(config.at("manifest_wal_epoch"), 0u);
    EXPECT_EQ(config.at("manifest_wal_max_ts"), 1u);
    EXPECT_EQ(config.at("muvera_seed"), 99u);
    EXPECT_EQ(config.at("muvera_d_proj"), 2u);
    EXPECT_EQ(config.count("muvera_pool_factor"), 0u);
    f->write_ruvo_manifest(records, {});  // an empty log drops the max timestamp
    EXPECT_EQ(f->manifest().config.count("manifest_wal_max_ts"), 0u);
    EXPECT_FALSE(f->manifest().edge_store_bytes.has_value());  // blobs not passed are dropped
  }
  auto f = RuvoFile::open(db);
  const auto& m = f->manifest();
  EXPECT_EQ(f->header().count, 2u);
  EXPECT_EQ(m.id_to_index.size(), 2u);
  EXPECT_EQ(m.id_to_index.at("c"), 2u);
  EXPECT_EQ(m.index_to_id.at(0), "a");
  EXPECT_EQ(m.max_node_id, 2u);
  EXPECT_TRUE(m.deleted.contains(1));
  EXPECT_EQ(m.metadata.at(0), R"({"a":[true],"z":1})");
  EXPECT_EQ(m.metadata.count(1), 0u);
  EXPECT_EQ(f->config().at("count"), 2u);
  EXPECT_EQ(f->wal_len(), 0u);
}

// A rewrite copies the metadata entries of the slots that did not change
// since this handle's last rewrite; every slot a checkpoint since named
// (this one's or a vectors-only one's) is encoded again, and the table read
// back is the records' as they stand.
TEST_F(CheckpointTest, RewriteReusesOnlyTheEntriesOfUnchangedSlots) {
  auto f = with_vector_file(1);  // "r0" in slot 0, without metadata
  Bitmap dirty;
  for (int i = 0; i < 6; ++i) {
    dirty.add(records.add("m" + std::to_string(i), {float(i), 1, 0, 0},
                          types::JsonValue::parse("{\"n\":" + std::to_string(i) + ",\"text\":\"word " +
                                                  std::to_string(i) + "\"}")));
  }
  f->checkpoint_incremental(records, dirty, {});

  // Slot 3 changes under a vectors-only checkpoint, slot 2 under the next
  // rewrite's own; slot 1's record is replaced (a new slot 7), slot 5 has
  // its metadata taken away.
  records.slots[3]->metadata = types::JsonValue::parse(R"({"n":"two"})");
  Bitmap between;
  between.add(3);
  f->checkpoint_vectors_only(records, between);
  records.slots[2]->metadata = types::JsonValue::parse(R"({"n":"one"})");
  records.slots[5]->metadata.reset();
  dirty = Bitmap();
  dirty.add(2);
  dirty.add(5);
  dirty.add(1);
  dirty.add(records.add("m0", {9, 1, 0, 0}, types::JsonValue::parse(R"({"n":"zero"})")));
  f->checkpoint_incremental(records, dirty, {});
  // Nothing changed: every entry is copied.
  f->checkpoint_incremental(records, Bitmap(), {});
  f.reset();

  auto reopened = RuvoFile::open(db);
  const auto& metadata = reopened->manifest().metadata;
  std::map<std::uint32_t, std::string> expected;
  for (std::uint32_t s = 0; s < records.slots.size(); ++s) {
    if (!records.deleted.contains(s) && records.slots[s]->metadata) expected[s] = records.slots[s]->metadata->dump();
  }
  EXPECT_EQ((std::map<std::uint32_t, std::string>(metadata.begin(), metadata.end())), expected);
  EXPECT_EQ(metadata.at(2), R"({"n":"one"})");
  EXPECT_EQ(metadata.at(3), R"({"n":"two"})");
  EXPECT_EQ(metadata.at(4), R"({"n":3,"text":"word 3"})");
  EXPECT_EQ(metadata.count(1), 0u);
  EXPECT_EQ(metadata.count(5), 0u);
  EXPECT_EQ(metadata.at(7), R"({"n":"zero"})");

}

TEST_F(CheckpointTest, RenumberedSlotsNeverPairOldIdsWithNewRows) {
  auto f = with_vector_file(4);
  const Bytes old_rows = read_bytes(db + ".vecs");
  // The table after a compaction dropped r0 and r2: r1 and r3 move to slots 0 and 1.
  FakeRecords compacted;
  compacted.add("r1", {1, 0, 0, 1});
  compacted.add("r3", {3, 0, 0, 1});
  CheckpointOptions options;
  options.slots_renumbered = true;
  // The new vector file cannot be written: the checkpoint stops after its
  // first commit, as a crash there would.
  std::filesystem::create_directory(db + ".vecs.tmp");
  EXPECT_THROW(f->checkpoint_full(compacted, options), RuvoError);
  f.reset();
  EXPECT_EQ(read_bytes(db + ".vecs"), old_rows);
  {
    auto reopened = RuvoFile::open(db);
    EXPECT_FALSE(reopened->has_vec_file());
    const RecoveryState state = load_recovery_state(*reopened);
    ASSERT_EQ(state.snapshot.id_to_slot.size(), 2u);
    for (const auto& [id, slot] : state.snapshot.id_to_slot) {
      ASSERT_TRUE(state.snapshot.vectors.at(slot).has_value()) << id;
      EXPECT_EQ(*state.snapshot.vectors[slot], compacted.slots[compacted.ids.at(id)]->vector) << id;
    }
    std::filesystem::remove(db + ".vecs.tmp");
    reopened->checkpoint_full(compacted, options);
    EXPECT_TRUE(reopened->has_vec_file());
  }
  auto reopened = RuvoFile::open(db);
  const RecoveryState state = load_recovery_state(*reopened);
  EXPECT_EQ(state.snapshot.vectors.size(), 2u);
  EXPECT_EQ(*state.snapshot.vectors.at(state.snapshot.id_to_slot.at("r3")),
            (std::vector<float>{3, 0, 0, 1}));
  // The final file leaves the vectors to P.vecs.
  EXPECT_TRUE(reopened->manifest().nodes.empty());
}

TEST_F(CheckpointTest, FailedRewriteLeavesTheOldFileInForce) {
  auto f = RuvoFile::create(db, 2);
  records.add("a", {1, 2});
  f->log_delete("a");
  std::filesystem::create_directory(db + ".ruvo.tmp");  // the temporary file cannot be opened
  EXPECT_THROW(f->write_ruvo_manifest(records, {}), RuvoError);
  EXPECT_EQ(f->wal_len(), 1u);
  EXPECT_EQ(read_bytes(db + ".ruvo").size(), 4124u + 64u);
  std::filesystem::remove(db + ".ruvo.tmp");
  f->write_ruvo_manifest(records, {});
  EXPECT_EQ(f->wal_len(), 0u);
}

// The open descriptors of this process that name a removed file.
std::size_t removed_files_open() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.ends_with(" (deleted)")) ++count;
  }
  return count;
}

// Each rewrite replaces the main file; the replaced ones are closed, at the
// latest when the handle goes, and every rewrite leaves the new file in
// force and locked.
TEST_F(CheckpointTest, ReplacedMainFilesAreReleased) {
  const std::size_t before = removed_files_open();
  {
    auto f = with_vector_file(3);
    for (int i = 0; i < 4; ++i) {
      records.add("x" + std::to_string(i), {1, 2, 3, 4});
      f->checkpoint_full(records, {});
      EXPECT_THROW(RuvoFile::open(db), RuvoError);
    }
  }
  EXPECT_EQ(removed_files_open(), before);
  EXPECT_EQ(RuvoFile::open(db)->header().count, 7u);
}

TEST_F(CheckpointTest, VectorsOnlyWritesDirtyRowsSnapshotAndTruncatesTheLog) {
  auto f = RuvoFile::create(db, 4);
  for (int i = 0; i < 10; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "r%d", i);
    records.add(id, {1, 2, 3, float(i)});
  }
  // Without a vector file the dirty rows cannot be written.
  Bitmap three;
  three.add(3);
  try {
    f->checkpoint_vectors_only(records, three);
    FAIL();
  } catch (const RuvoError& e) {
    EXPECT_EQ(e.message(), ".vecs file not open");
  }
  f->checkpoint_full(records, {});
  std::filesystem::resize_file(db + ".vecs", 0);
  f.reset();
  f = RuvoFile::open(db);
  EXPECT_FALSE(f->has_vec_file());  // an empty P.vecs is opened but not mapped

  f->checkpoint_vectors_only(records, Bitmap());  // nothing dirty: nothing happens
  EXPECT_FALSE(std::filesystem::exists(db + ".records"));

  // Bring the log to epoch 4: every rewrite truncates it once, and the
  // epoch of the full checkpoint above outlived the reopen.
  ASSERT_EQ(f->wal_truncation_epoch(), 1u);
  for (int i = 0; i < 3; ++i) f->write_ruvo_manifest(records, {});
  f->log_delete("x");
  ASSERT_EQ(f->wal_truncation_epoch(), 4u);

  Bitmap dirty;
  dirty.add(3);
  dirty.add(12);  // past the table: skipped
  f->checkpoint_vectors_only(records, dirty);
  EXPECT_TRUE(f->has_vec_file());
  const Bytes vecs = read_bytes(db + ".vecs");
  ASSERT_EQ(vecs.size(), 160u);
  EXPECT_EQ(row_of(vecs, 3, 4), (std::vector<float>{1, 2, 3, 3}));
  EXPECT_EQ(row_of(vecs, 2, 4), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(f->wal_len(), 0u);
  EXPECT_EQ(f->wal_truncation_epoch(), 5u);
  const Bytes snapshot = read_bytes(db + ".records");
  EXPECT_EQ(base::load_le<std::uint64_t>(snapshot.data() + snapshot.size() - 12), 4u);  // then the checksum
  const Bytes meta = read_bytes(db + ".wal.meta");
  EXPECT_EQ(base::load_le<std::uint64_t>(meta.data() + 24), 5u);
  EXPECT_TRUE(f->accumulated_dirty().contains(3));

  // A deleted dirty slot keeps its row: the files in force until the
  // checkpoint commits may still hold its record.
  records.remove("r3");
  Bitmap again;
  again.add(3);
  f->checkpoint_vectors_only(records, again);
  EXPECT_EQ(row_of(read_bytes(db + ".vecs"), 3, 4), (std::vector<float>{1, 2, 3, 3}));
  auto loaded = load_records_snapshot(db + ".records");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->deleted, (std::vector<std::uint32_t>{3}));
  EXPECT_TRUE(loaded->dirty_since_flush.contains(3));
}

// A source that dies while it hands over the vectors, as a process killed in
// the middle of a checkpoint does.
class DyingRecords : public ruvo::testing::FakeRecords {
 public:
  void for_each_vector(
      std::span<const std::uint32_t>,
      const std::function<void(std::uint32_t, std::span<const float>)>&) const override {
    throw RuvoError(ErrorKind::Other, "died");
  }
};

TEST_F(CheckpointTest, InterruptedVectorsOnlyCheckpointKeepsRowsAlreadyNamed) {
  auto f = with_vector_file(1);
  records.add("a", {1, 2, 3, 4});
  records.add("b", {5, 6, 7, 8});
  Bitmap first;
  first.add(1);
  first.add(2);
  f->checkpoint_vectors_only(records, first);  // the snapshot names rows 1 and 2

  // The next checkpoint rewrites the same rows (their slots stay dirty until
  // a flush) beside a new one, and dies before the snapshot is written.
  DyingRecords dying;
  dying.slots = records.slots;
  dying.ids = records.ids;
  dying.add("c", {9, 9, 9, 9});
  Bitmap second = first;
  second.add(3);
  EXPECT_THROW(f->checkpoint_vectors_only(dying, second), RuvoError);
  const Bytes vecs = read_bytes(db + ".vecs");
  EXPECT_EQ(row_of(vecs, 1, 4), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(row_of(vecs, 2, 4), (std::vector<float>{5, 6, 7, 8}));
}

// A rewrite that stopped before it emptied the log leaves the log under the
// epoch the main file stored. A records snapshot under that epoch would look
// superseded by the main file once damaged or missing, so the vectors-only
// checkpoint leaves the log to a rewrite until one has emptied it.
TEST_F(CheckpointTest, VectorsOnlyWaitsForTheRewriteThatEmptiesTheLog) {
  auto f = with_vector_file(2);
  f->log_delete("x");
  const Bytes log = read_bytes(db + ".wal");
  const Bytes meta = read_bytes(db + ".wal.meta");
  f->write_ruvo_manifest(records, {});
  f.reset();
  // As if the rewrite stopped right after its new main file.
  ruvo::testing::write_bytes(db + ".wal", log);
  ruvo::testing::write_bytes(db + ".wal.meta", meta);
  f = RuvoFile::open(db);
  ASSERT_EQ(f->manifest_wal_replay_cutoff()->first, f->wal_truncation_epoch());
  EXPECT_TRUE(f->log_under_main_file_epoch());

  records.add("a", {1, 2, 3, 4});
  Bitmap dirty;
  dirty.add(2);
  EXPECT_THROW(f->checkpoint_vectors_only(records, dirty), RuvoError);
  EXPECT_FALSE(std::filesystem::exists(db + ".records"));
  EXPECT_EQ(f->wal_len(), 1u);
  EXPECT_EQ(read_bytes(db + ".wal.meta"), meta);

  f->checkpoint_incremental(records, dirty, {});
  EXPECT_FALSE(f->log_under_main_file_epoch());
  records.add("b", {5, 6, 7, 8});
  dirty.add(3);
  f->checkpoint_vectors_only(records, dirty);
  EXPECT_GT(load_records_snapshot(db + ".records")->wal_truncation_epoch,
            f->manifest_wal_replay_cutoff()->first);
}

TEST_F(CheckpointTest, IncrementalUpdatesRowsAndEmptyTableCutsTheFile) {
  auto f = with_vector_file(5);
  records.slots[1]->vector = {9, 9, 9, 9};
  records.slots[2]->vector = {1, 2};  // wrong length: a zero row
  Bitmap dirty;
  dirty.add(1);
  dirty.add(2);
  f->checkpoint_incremental(records, dirty, {});
  const Bytes vecs = read_bytes(db + ".vecs");
  EXPECT_EQ(row_of(vecs, 1, 4), (std::vector<float>{9, 9, 9, 9}));
  EXPECT_EQ(row_of(vecs, 2, 4), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(row_of(vecs, 4, 4), (std::vector<float>{4, 0, 0, 1}));
  EXPECT_EQ(f->config().count("vec_file"), 0u);
  EXPECT_EQ(f->manifest().config.at("vec_file"), 1u);

  FakeRecords none;
  f->checkpoint_incremental(none, Bitmap(), {});
  EXPECT_EQ(read_bytes(db + ".vecs").size(), 0u);
  f.reset();
  EXPECT_EQ(RuvoFile::open(db)->manifest().id_to_index.size(), 0u);
}

TEST_F(CheckpointTest, FullCheckpointWithoutDimensionLeavesTheVectorFileAlone) {
  auto f = RuvoFile::create(db, 0);
  records.add("a", {});
  ruvo::testing::write_bytes(db + ".vecs", Bytes(12, 5));
  f->checkpoint_full(records, {});
  EXPECT_EQ(read_bytes(db + ".vecs"), Bytes(12, 5));
  EXPECT_FALSE(f->has_vec_file());
  f.reset();
  EXPECT_EQ(RuvoFile::open(db)->manifest().id_to_index.size(), 1u);
}

TEST_F(CheckpointTest, FullCheckpointWritesEveryRow) {
  auto f = with_vector_file(3);
  records.remove("r1");
  records.add("r3", {7, 7, 7, 7});
  f->checkpoint_full(records, {});
  const Bytes vecs = read_bytes(db + ".vecs");
  ASSERT_EQ(vecs.size(), 4u * 16u);
  EXPECT_EQ(row_of(vecs, 0, 4), (std::vector<float>{0, 0, 0, 1}));
  EXPECT_EQ(row_of(vecs, 1, 4), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(row_of(vecs, 3, 4), (std::vector<float>{7, 7, 7, 7}));
  EXPECT_FALSE(std::filesystem::exists(db + ".vecs.tmp"));
  f.reset();
  EXPECT_TRUE(RuvoFile::open(db)->has_vec_file());
}

// Rows of 4 KiB, so that a table of a few hundred rows spans several of
// the runs the rows are written in.
class ManyRowsTest : public CheckpointTest {
 protected:
  static constexpr std::uint32_t d = 1024;

  static std::string id(std::uint32_t i) {
    std::string out = "r";
    out += std::to_string(i);
    return out;
  }
  // Row i of generation g, and where it stands in `file`.
  static std::vector<float> vector_of(std::uint32_t i, float g) {
    std::vector<float> v(d);
    for (std::uint32_t j = 0; j < d; ++j) v[j] = g * 10000.0f + float(i) + float(j) / 1024.0f;
    return v;
  }
  static void put(Bytes& file, std::uint32_t i, const std::vector<float>& v) {
    if (file.size() < std::size_t{i + 1} * d * 4) file.resize(std::size_t{i + 1} * d * 4, 0);
    if (v.size() == d) {
      std::memcpy(file.data() + std::size_t{i} * d * 4, v.data(), d * 4);
    } else {
      std::memset(file.data() + std::size_t{i} * d * 4, 0, d * 4);
    }
  }
  void add(Bytes& file, std::uint32_t i, std::vector<float> v) {
    put(file, i, v);
    records.add(id(i), std::move(v));
  }
};

TEST_F(ManyRowsTest, FullCheckpointWritesEachRowOnce) {
  // Deleted slots and a vector of the wrong length among them: zero rows.
  auto f = RuvoFile::create(db, d);
  Bytes expected;
  for (std::uint32_t i = 0; i < 700; ++i) add(expected, i, i == 300 ? std::vector<float>(d - 1) : vector_of(i, 0));
  for (std::uint32_t i : {0u, 255u, 256u, 511u, 699u}) {
    records.remove(id(i));
    put(expected, i, {});
  }
  f->checkpoint_full(records, {});
  EXPECT_EQ(read_bytes(db + ".vecs"), expected);
}

TEST_F(ManyRowsTest, IncrementalCheckpointRewritesTheDirtyLiveRowsOnly) {
  auto f = RuvoFile::create(db, d);
  Bytes expected;
  for (std::uint32_t i = 0; i < 300; ++i) add(expected, i, vector_of(i, 0));
  f->checkpoint_full(records, {});
  ASSERT_EQ(read_bytes(db + ".vecs"), expected);

  Bitmap dirty;
  for (std::uint32_t i : {5u, 6u, 7u, 50u, 299u}) {
    records.slots[i]->vector = i == 50 ? std::vector<float>{1, 2} : vector_of(i, 1);
    put(expected, i, records.slots[i]->vector);
    dirty.add(i);
  }
  records.slots[100]->vector = vector_of(100, 1);  // not dirty: its row stays
  records.remove(id(10));  // dirty but deleted: its row stays too
  dirty.add(10);
  for (std::uint32_t i = 300; i < 900; ++i) {
    add(expected, i, vector_of(i, 1));
    dirty.add(i);
  }
  f->checkpoint_incremental(records, dirty, {});
  EXPECT_EQ(read_bytes(db + ".vecs"), expected);
}

}  // namespace
}  // namespace ruvonex::ruvo::file
