/*
 * Exercises the life of a database on disk: creation, locking, reopening, rewriting and refusal of
 * damaged files. Tests that look at or alter the stored bytes first let the handle go out of
 * scope, since a second open is refused while one is held, and then reopen to see what was
 * persisted. Damage is built from a good copy of the main file, with footer and checksums
 * recomputed where a later check is the target. The lock tests also use a forked process and a
 * second thread as holders.
 */
#include "src/ruvo/file.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "src/base/crc32.h"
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

// Gives the message of the RuvoError that open throws, or an empty string when it succeeds. The
// handle from a successful open is a temporary, so it is closed again at once; an exception of
// another type passes through and fails the calling test.
std::string open_error(const std::string& path) {
  try {
    RuvoFile::open(path);
  } catch (const RuvoError& e) {
    return e.message();
  }
  return "";
}

// Replaces the footer with one for the given offsets and a valid CRC.
void rewrite_footer(Bytes* file, std::uint64_t manifest_offset, std::uint64_t total_len) {
  // The last 64 bytes are overwritten in place, so the file keeps its size. With a footer that
  // verifies, open goes on to the checks behind it.
  const auto footer = header::RuvoFooter::create(manifest_offset, total_len).to_bytes();
  std::copy(footer.begin(), footer.end(), file->end() - 64);
}

// Gives each test a folder of its own. `dir` must stay declared before `db`, whose initializer
// uses it.
class RuvoFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string db = dir.file("db");
};

TEST(RuvoFilePaths, FollowTheExtensionRule) {
  // The suffix is added unless the last path component already has the extension: a bare ".ruvo"
  // counts as a name without one, and the extension of a parent folder has no effect.
  const struct {
    std::string given, main;
  } cases[] = {
      {"db", "db.ruvo"},           {"db.ruvo", "db.ruvo"},        {"dir/x.ruvo", "dir/x.ruvo"},
      {".ruvo", ".ruvo.ruvo"},     {"a.b.ruvo", "a.b.ruvo"},      {"db.ruvox", "db.ruvox.ruvo"},
      {"dir.ruvo/db", "dir.ruvo/db.ruvo"}, {"..", "...ruvo"},
  };
  for (const auto& c : cases) EXPECT_EQ(RuvoFile::compute_ruvo_path(c.given), c.main) << c.given;
  EXPECT_EQ(RuvoFile::compute_wal_path("db.ruvo"), "db.ruvo.wal");
  EXPECT_EQ(RuvoFile::compute_vecs_path("db"), "db.vecs");
  EXPECT_EQ(RuvoFile::compute_records_path("db"), "db.records");
}

TEST_F(RuvoFileTest, NewDatabaseLayout) {
  {
    auto f = RuvoFile::create(db, 128);
    EXPECT_EQ(f->dimensions(), 128u);
    EXPECT_EQ(f->metric(), types::Metric::L2);
    EXPECT_FALSE(f->has_vec_file());
    EXPECT_EQ(f->wal_len(), 0u);
    EXPECT_EQ(f->config().at("dimensions"), 128u);
  }
  const Bytes bytes = read_bytes(db + ".ruvo");
  // 4096 for the header, 8 for the manifest header, 20 for the manifest and 64 for the footer make
  // 4188.
  ASSERT_EQ(bytes.size(), 4188u);
  EXPECT_EQ(base::load_le<std::uint32_t>(bytes.data() + 4096), 20u);  // manifest length
  const auto footer = header::RuvoFooter::from_bytes(std::span(bytes).last(64));
  EXPECT_TRUE(footer.verify());
  EXPECT_EQ(footer.manifest_offset, 4096u);
  // The footer starts right behind the manifest: 4096 + 8 + 20 = 4124.
  EXPECT_EQ(footer.total_len, 4124u);
  EXPECT_EQ(read_bytes(db + ".wal").size(), 0u);
  EXPECT_EQ(read_bytes(db + ".wal.meta").size(), 0u);

  auto f = RuvoFile::open(db);
  EXPECT_EQ(f->dimensions(), 128u);
  EXPECT_EQ(f->header().count, 0u);
  EXPECT_EQ(f->header().hnsw_m, 16u);
  EXPECT_EQ(f->header().hnsw_ef_search, 100u);
  // The new handle had "dimensions" in its configuration, but the file it created stores none, so
  // after reopening the 128 above can only come from the header.
  EXPECT_TRUE(f->config().empty());
  EXPECT_FALSE(f->hnsw_index_bytes().has_value());
}

TEST_F(RuvoFileTest, LockGoesWithAKilledProcessBeforeItIsReaped) {
  // The handle is dropped at once, so that the child of the first round can take the lock.
  RuvoFile::create(db, 4).reset();
  const std::string main = RuvoFile::compute_ruvo_path(db);
  // A process of several threads that has the database open (its main file
  // mapped) dies; once it is reaped, its lock must be free. Were the locked
  // open file mapped, the lock would wait for the dying process's address
  // space, which the system tears down after it reports the exit.
  for (int round = 0; round < 20; ++round) {
    // The child sends one byte through this pipe once it has the database open and its threads
    // started, so the parent doesn't kill it too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      auto handle = RuvoFile::open(db);
      // Some threads (as a store's work pool has): with a handful more,
      // the system tears the address space down late.
      for (int t = 0; t < 8; ++t) std::thread([] { ::pause(); }).detach();
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so a child that dies before reporting gives a read
    // of 0 and a failed test instead of an endless wait.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const base::File probe = base::File::open(main, O_RDWR);
    // A single attempt without waiting, because RuvoFile::open would hide a late release by its
    // own wait. The probe closes at the end of the round, which frees the lock for the next child.
    EXPECT_TRUE(probe.try_lock_exclusive()) << "round " << round;
  }
}

TEST_F(RuvoFileTest, OpenWaitsForALockThatIsLetGo) {
  RuvoFile::create(db, 4).reset();
  // A holder that lets go within the open's wait (as a dying process's
  // late release does) does not make the open fail.
  base::File holder = base::File::open(RuvoFile::compute_ruvo_path(db), O_RDWR);
  ASSERT_TRUE(holder.try_lock_exclusive());
  std::thread release([&] {
    // Must stay well below the time that open is prepared to wait for the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder.close();
  });
  std::unique_ptr<RuvoFile> opened;
  // A fatal assertion would leave the test before the join, and destroying a thread that is still
  // joinable ends the program.
  EXPECT_NO_THROW(opened = RuvoFile::open(db));
  release.join();
  EXPECT_NE(opened, nullptr);
}

TEST_F(RuvoFileTest, SecondHandleIsRefusedUntilTheFirstCloses) {
  auto first = RuvoFile::create(db, 4);
  try {
    // Both handles are in one process, so the lock has to work between open files and not just
    // between processes.
    RuvoFile::open(db);
    FAIL();
  } catch (const RuvoError& e) {
    EXPECT_EQ(e.message(), "Database is locked by another process");
    EXPECT_EQ(e.kind(), ErrorKind::WouldBlock);
  }
  // Creating over an existing main file never truncates it.
  try {
    RuvoFile::create(db, 8);
    FAIL();
  } catch (const RuvoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(e.path(), db + ".ruvo");
  }
  // The refused open and create must have left the first handle, its lock and its log in working
  // order.
  first->log_delete("still-usable");
  EXPECT_EQ(first->wal_len(), 1u);
  first.reset();
  EXPECT_NO_THROW(RuvoFile::open(db));
}

TEST_F(RuvoFileTest, MissingMainFileIsNotFound) {
  try {
    RuvoFile::open(db);
    FAIL();
  } catch (const RuvoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::NotFound);
    EXPECT_EQ(e.path(), db + ".ruvo");
  }
}

TEST_F(RuvoFileTest, CreateKeepsAnExistingLog) {
  { RuvoFile::create(db, 4)->log_delete("a"); }
  // Only the main file goes; the log with its one delete record stays for the create below to pick
  // up.
  std::filesystem::remove(db + ".ruvo");
  auto f = RuvoFile::create(db, 4);
  EXPECT_EQ(f->wal_len(), 1u);
  EXPECT_EQ(f->pending_wal_entries().size(), 1u);
}

TEST_F(RuvoFileTest, OpenChecksRunInOrder) {
  { RuvoFile::create(db, 8); }
  const std::string main = db + ".ruvo";
  const Bytes good = read_bytes(main);
  const std::string footer_msg =
      "Invalid or missing RuvoFooter. Legacy V1 files are no longer supported.";
  // The bounds cases sit right at the edge for the 8-byte manifest header: max - 7 plus 8 wraps to
  // 0, and size - 7 plus 8 ends one byte past the file. Likewise 4159 is one less than header and
  // footer together, 4096 + 64.
  const std::uint64_t max = ~std::uint64_t{0};
  const struct {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string message;
  } cases[] = {
      {"4159 bytes", [](Bytes& b) { b.resize(4159); }, footer_msg},
      {"byte appended", [](Bytes& b) { b.push_back(0); }, footer_msg},
      {"footer crc", [](Bytes& b) { b[b.size() - 1] ^= 1; }, footer_msg},
      {"header magic before manifest",
       [&](Bytes& b) {
         // Magic and manifest offset are both bad here, so the message shows which of them is
         // checked first.
         b[0] = 'X';
         rewrite_footer(&b, max, 0);
       },
       "Invalid magic bytes"},
      {"offset overflow", [&](Bytes& b) { rewrite_footer(&b, max - 7, 0); },
       "Manifest offset overflow"},
      {"header out of bounds", [&](Bytes& b) { rewrite_footer(&b, b.size() - 7, 0); },
       "Manifest header out of bounds"},
      {"data out of bounds",
       [](Bytes& b) { base::store_le<std::uint32_t>(b.data() + 4096, 1000); },
       "Manifest data out of bounds"},
      {"flipped manifest byte", [](Bytes& b) { b[4096 + 8 + 5] ^= 0x40; },
       "Manifest CRC mismatch - data may be corrupted"},
      {"undecodable manifest",
       [](Bytes& b) {
         b[4096 + 8 + 1] = 7;  // prev_manifest tag
         // The checksum is made to match the altered 20 bytes, so that decoding is what fails. The
         // footer can stay, since its CRC covers only its own fields.
         const std::uint32_t crc = base::crc32(std::span(b).subspan(4096 + 8, 20));
         base::store_le(b.data() + 4096 + 4, crc);
       },
       "Failed to decode manifest: Found an Option discriminant that wasn't 0 or 1"},
  };
  for (const auto& c : cases) {
    Bytes damaged = good;
    c.damage(damaged);
    write_bytes(main, damaged);
    EXPECT_EQ(open_error(db), c.message) << c.name;
  }
  write_bytes(main, good);
  // The undamaged bytes still open, so the errors above come from the damage alone.
  EXPECT_EQ(open_error(db), "");
}

TEST_F(RuvoFileTest, ConfigurationIsAppliedOverTheHeaderAtOpen) {
  {
    auto f = RuvoFile::create(db, 8);
    f->put_config("metric", 257);  // low byte 1: Cosine
    f->put_config("hnsw_m", 24);
    f->put_config("dimensions", 8);
    // 7 names no quantization code and reads as F32, while 1 below is Sq8.
    f->put_config("quantization", 7);
    EXPECT_EQ(f->header().quantization, header::QuantizationCode::F32);
    f->put_config("quantization", 1);
    EXPECT_EQ(f->header().quantization, header::QuantizationCode::Sq8);
    try {
      // 2^32 is the first value that no longer fits; the refusal must leave the dimension at 8.
      f->put_config("dimensions", std::uint64_t{1} << 32);
      FAIL();
    } catch (const RuvoError& e) {
      EXPECT_EQ(e.message(), "dimensions overflow u32");
    }
    EXPECT_EQ(f->dimensions(), 8u);
    f->put_config("segments_generation", 3);
    FakeRecords records;
    records.add("a", std::vector<float>(8, 1.0f));
    f->write_ruvo_manifest(records, {});
  }
  auto f = RuvoFile::open(db);
  EXPECT_EQ(f->header().count, 1u);
  EXPECT_EQ(f->header().hnsw_m, 16u);  // the rewrite writes the header's own value
  // The rewrite starts from the handle's configuration and replaces just the keys it knows, so
  // this one is carried over unchanged.
  EXPECT_EQ(f->config().at("segments_generation"), 3u);
  EXPECT_EQ(f->config().at("quantization"), 1u);
  EXPECT_EQ(f->header().quantization, header::QuantizationCode::Sq8);
}

TEST_F(RuvoFileTest, MetricKeyReadsByItsLowByte) {
  { RuvoFile::create(db, 8); }
  // Write a manifest whose config holds "metric" = 257 and no "count".
  const std::string main = db + ".ruvo";
  Bytes b = read_bytes(main);
  manifest::RuvoManifest m;
  m.config = {{"metric", 257}, {"dimensions", std::uint64_t{1} << 32}};
  m.id_to_index = {{"x", 0}, {"y", 1}};
  const auto enc = m.encode();
  // Keeps the header and drops the old manifest and footer, so that new ones can be appended.
  b.resize(4096);
  const auto mh = header::ManifestHeader::create(enc).to_bytes();
  b.insert(b.end(), mh.begin(), mh.end());
  b.insert(b.end(), enc.begin(), enc.end());
  // The size is taken before the footer is appended, which makes it the offset at which the footer
  // starts.
  const auto footer = header::RuvoFooter::create(4096, b.size()).to_bytes();
  b.insert(b.end(), footer.begin(), footer.end());
  write_bytes(main, b);
  auto f = RuvoFile::open(db);
  EXPECT_EQ(f->metric(), types::Metric::Cosine);
  EXPECT_EQ(f->dimensions(), 8u);     // 2^32 leaves the header's dimension
  EXPECT_EQ(f->header().count, 2u);   // no "count": the number of ids
}

TEST_F(RuvoFileTest, CheckpointIsAlwaysRefused) {
  auto f = RuvoFile::create(db, 4);
  try {
    f->checkpoint();
    FAIL();
  } catch (const RuvoError& e) {
    EXPECT_EQ(e.message(),
              "RuvoFile::checkpoint requires a snapshot (use checkpoint_from_snapshot)");
  }
}

// Damaged main files of every kind must fail to open with an error naming
// the file, never crash.
TEST_F(RuvoFileTest, SeededTruncationAndBitFlipsNeverCrash) {
  const std::string main = db + ".ruvo";
  {
    auto f = RuvoFile::create(db, 4);
    FakeRecords records;
    for (int i = 0; i < 20; ++i) {
      records.add("id" + std::to_string(i), {1, 2, 3, 4},
                  types::JsonValue::parse(R"({"n":)" + std::to_string(i) + "}"));
    }
    // Leaves a deleted slot among the 20, so that the damaged files contain one too.
    records.remove("id3");
    // The options only hold spans into this buffer, so it must outlive the checkpoint call.
    const Bytes blob(300, 7);
    CheckpointOptions options;
    options.multivec_bytes = std::span(blob);
    options.metadata_index_bytes = std::span(blob).first(10);
    f->checkpoint_full(records, options);
  }
  const Bytes good = read_bytes(main);
  // The fixed seed repeats the same choices for the same file bytes, so a failing round can be
  // reproduced.
  std::mt19937 rng(2024);
  for (int round = 0; round < 300; ++round) {
    Bytes damaged = good;
    if (round % 3 == 0) {
      damaged.resize(rng() % good.size());
    } else {
      // Flips one to four bits; two flips may hit the same bit and cancel out.
      for (int k = 0; k < 1 + round % 4; ++k) {
        damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      }
    }
    write_bytes(main, damaged);
    try {
      // Success is accepted too: the header has no checksum, so a flip there may go unnoticed. An
      // exception other than RuvoError fails the test.
      RuvoFile::open(db);
    } catch (const RuvoError& e) {
      EXPECT_EQ(e.path(), main) << e.what();
    }
  }
}

}  // namespace
}  // namespace ruvonex::ruvo::file
