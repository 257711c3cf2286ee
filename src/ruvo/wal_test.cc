/*
 * Checks the log's file format, its recovery at open and the payload encoding, down to single
 * bytes. Many tests write a log in an inner scope, change the raw file once that log is gone, and
 * open it again to see what survives. The offsets rest on one fact: a delete record with a
 * one-letter id takes 25 bytes, a 20-byte header and a 5-byte payload. The epoch tests do the same
 * with the 32-byte file beside the log, and the payload tests at the end need no file.
 */
#include "src/ruvo/wal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>

#include "src/base/endian.h"
#include "src/ruvo/error.h"
#include "src/ruvo/ruvo_testing.h"
#include "src/ruvo/wal_payload.h"

namespace ruvonex::ruvo::wal {
namespace {

using ruvo::testing::read_bytes;
using ruvo::testing::TempDir;
using ruvo::testing::write_bytes;
using Bytes = std::vector<std::uint8_t>;

// Appends without asking for a sync, which matters to the tests that look at the synced mark. The
// log gives the record its timestamp, counting from 0 in a new log.
void append_delete(Wal& wal, const std::string& id) {
  wal.append(WalEntry::create(WalEntryType::DeleteNode, encode_wal_delete(id)));
}

// Builds a header from any values, including types and checksums the log would not write itself,
// so that tests can forge records.
Bytes raw_header(std::uint8_t type, std::uint64_t ts, std::uint32_t len, std::uint32_t crc) {
  WalEntryHeader h;
  h.entry_type = static_cast<WalEntryType>(type);
  h.timestamp = ts;
  h.data_len = len;
  h.checksum = crc;
  auto a = h.to_bytes();
  return Bytes(a.begin(), a.end());
}

class WalTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Must stay below dir, since members are initialised in the order of their declaration and this
  // one uses it.
  std::string path = dir.file("db.wal");
};

TEST_F(WalTest, DeleteRecordIsByteExact) {
  {
    Wal wal = Wal::open(path);
    EXPECT_EQ(read_bytes(meta_path(path)).size(), 0u);  // created empty
    append_delete(wal, "a");
  }
  // Byte 0 is the type, the length 5 starts at byte 12 and the checksum at byte 16, which ends the
  // header. The payload is the id length 1 and the letter 'a'. The timestamp bytes are zero
  // because this is the first record.
  const Bytes expected = {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0, 0, 0,
                          0x63, 0x8f, 0xf7, 0xc1, 0x01, 0, 0, 0, 0x61};
  // The file runs on in zeros past the record; an open cuts them off.
  const Bytes written = read_bytes(path);
  ASSERT_GT(written.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), written.begin()));
  EXPECT_TRUE(std::all_of(written.begin() + 25, written.end(), [](auto b) { return b == 0; }));
  // The temporary log is gone again at once; only the trimming done by the open is wanted.
  Wal::open(path);
  EXPECT_EQ(read_bytes(path), expected);
}

// An append cut off by a crash may leave its payload in the zero tail without
// its header. The log ends before it, and later records are not mixed with it.
TEST_F(WalTest, BytesPastTheLastRecordAreCutOffAtOpen) {
  {
    Wal wal = Wal::open(path);
    append_delete(wal, "a");
    append_delete(wal, "b");
  }
  const std::uint64_t two_records = 2 * 25;
  {
    Bytes file = read_bytes(path);
    ASSERT_GT(file.size(), two_records + 80);
    // Bytes 50 to 69, where the third header would stand, stay zero, and bytes 70 to 129 are
    // filled, like a payload that reached the disk alone.
    std::fill(file.begin() + two_records + 20, file.begin() + two_records + 80, 0xff);
    write_bytes(path, file);
  }
  {
    Wal wal = Wal::open(path);
    EXPECT_EQ(wal.entry_count(), 2u);
    // The open must cut the file back to 50 bytes. Otherwise the 25-byte record appended next
    // would be followed by leftover 0xff bytes.
    EXPECT_EQ(read_bytes(path).size(), two_records);
    append_delete(wal, "c");
  }
  Wal wal = Wal::open(path);
  const auto entries = wal.entries_after_checkpoint();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(parse_wal_delete(entries[2].data).id, "c");
  // The stamps 0 and 1 are taken by the two whole records; the stray bytes used up none.
  EXPECT_EQ(entries[2].header.timestamp, 2u);
}

TEST_F(WalTest, ReopenContinuesTimestampsAndCount) {
  {
    Wal wal = Wal::open(path);
    // The 42 records get the stamps 0 to 41, so the highest stamp is one below the count.
    for (int i = 0; i < 42; ++i) append_delete(wal, "id" + std::to_string(i));
    EXPECT_EQ(wal.max_timestamp(), 41u);
  }
  Wal wal = Wal::open(path);
  EXPECT_EQ(wal.entry_count(), 42u);
  // Found again from the records in the file, so that a reopened log does not hand out a stamp
  // twice.
  EXPECT_EQ(wal.next_timestamp(), 42u);
  append_delete(wal, "next");
  const auto entries = wal.entries_after_checkpoint();
  ASSERT_EQ(entries.size(), 43u);
  EXPECT_EQ(entries.back().header.timestamp, 42u);
  EXPECT_EQ(parse_wal_delete(entries.back().data).id, "next");
}

TEST_F(WalTest, TornTailIsCutOffAtOpen) {
  {
    Wal wal = Wal::open(path);
    append_delete(wal, "a");
    append_delete(wal, "b");
  }
  Wal::open(path);  // cuts the zero tail
  const Bytes complete = read_bytes(path);
  const struct {
    const char* name;
    std::size_t keep;  // bytes of a third record left behind
  } cases[] = {{"torn header", 10}, {"header without payload", 20}, {"short payload", 23}};
  for (const auto& c : cases) {
    Bytes torn = complete;
    // The checksum can be 0 because no case keeps all 25 bytes of this record: the cuts fall
    // inside the header, right after it, and 3 bytes into the payload.
    Bytes third = raw_header(2, 2, 5, 0);
    third.insert(third.end(), {1, 0, 0, 0, 'c'});
    torn.insert(torn.end(), third.begin(), third.begin() + c.keep);
    write_bytes(path, torn);
    {
      Wal wal = Wal::open(path);
      EXPECT_EQ(wal.entry_count(), 2u) << c.name;
      EXPECT_EQ(read_bytes(path), complete) << c.name;
      // The new record has to land directly behind "b"; after torn bytes it could not be found
      // again.
      append_delete(wal, "d");
      const auto entries = wal.entries_after_checkpoint();
      ASSERT_EQ(entries.size(), 3u) << c.name;
      EXPECT_EQ(parse_wal_delete(entries[2].data).id, "d");
    }
    write_bytes(path, complete);
  }
}

// Ten bytes are too few for a header, so no record counts. The next stamp is still 1 and not 0,
// unlike in a log that starts out new.
TEST_F(WalTest, OnlyATornHeaderOpensEmptyAndStampsOne) {
  write_bytes(path, Bytes(10, 0x02));
  Wal wal = Wal::open(path);
  EXPECT_EQ(wal.entry_count(), 0u);
  EXPECT_EQ(wal.next_timestamp(), 1u);
}

// The file is cut to 47 bytes behind the open log's back: the first record, the second header and
// 2 of its 5 payload bytes. At open this would be a torn tail, but here the log has already
// counted the record.
TEST_F(WalTest, PayloadCutAfterOpenFailsTheRead) {
  Wal wal = Wal::open(path);
  append_delete(wal, "a");
  append_delete(wal, "b");
  ::truncate(path.c_str(), 25 + 22);
  try {
    // Must throw instead of returning just the first record, since a short result would hide the
    // loss.
    wal.entries_after_checkpoint();
    FAIL();
  } catch (const RuvoError& e) {
    EXPECT_EQ(e.message(), EOF_MESSAGE);
    EXPECT_EQ(e.kind(), ErrorKind::UnexpectedEof);
  }
}

TEST_F(WalTest, UnknownTypesAreSkippedAndOversizedLengthsRefused) {
  // A well-formed record of an unknown type, with a 16-byte payload of zeros and a stamp far above
  // the others.
  Bytes log = raw_header(9, 77, 16, 0);
  log.resize(log.size() + 16);
  {
    Wal wal = Wal::open(path);
    append_delete(wal, "a");
  }
  Bytes with_unknown = log;
  // No open has trimmed this file yet, so the copy carries the zero tail along with the record.
  const Bytes record = read_bytes(path);
  with_unknown.insert(with_unknown.end(), record.begin(), record.end());
  write_bytes(path, with_unknown);
  {
    Wal wal = Wal::open(path);
    // The unknown record is stepped over by its length, which is how the record behind it is
    // found.
    EXPECT_EQ(wal.entry_count(), 1u);
    EXPECT_EQ(wal.next_timestamp(), 1u);  // the unknown record's stamp is ignored
    EXPECT_EQ(wal.entries_after_checkpoint().size(), 1u);
  }
  // A header alone, with a length one above the limit. It must be refused for that length and not
  // be cut off as a torn tail, and the unknown type does not exempt it.
  Bytes huge = raw_header(9, 0, MAX_ENTRY_DATA_LEN + 1, 0);
  write_bytes(path, huge);
  try {
    Wal::open(path);
    FAIL();
  } catch (const RuvoError& e) {
    EXPECT_EQ(e.message(), "WAL entry has suspicious data_len: 104857601 bytes (max: 104857600)");
    EXPECT_EQ(e.path(), path);
  }
}

TEST_F(WalTest, ChecksumMismatchDropsOnlyThatRecord) {
  {
    Wal wal = Wal::open(path);
    for (const char* id : {"a", "b", "c", "d"}) append_delete(wal, id);
  }
  Bytes bytes = read_bytes(path);
  // Byte 74 is the id letter, and the flip turns 'c' into 'b'. The payload would still parse, so
  // the checksum alone gives it away. The header's length is intact, so "d" is still reached.
  bytes[2 * 25 + 24] ^= 0x01;  // payload of the third record
  write_bytes(path, bytes);
  Wal wal = Wal::open(path);
  std::vector<std::string> ids;
  for (const auto& e : wal.entries_after_checkpoint()) ids.push_back(parse_wal_delete(e.data).id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "d"}));
}

// Each record that fails its checksum before one that verifies is named by
// the timestamp of that later record; failing records at the end, which a
// stop inside unsynced appends leaves, and those before a checkpoint are not.
TEST_F(WalTest, DamagedRecordsAreNamedByTheRecordThatFollows) {
  // Without a checkpoint a record's index is also its timestamp. Damage to record 1 is therefore
  // reported as 2, the stamp of "c", and two damaged records in a row give two entries of 3.
  const struct {
    const char* name;
    std::vector<int> flipped;  // records (0-based) whose payload is flipped
    bool checkpoint_after_first;
    std::vector<std::uint64_t> damaged;
  } cases[] = {
      {"none", {}, false, {}},                  // a clean log
      {"one in the middle", {1}, false, {2}},   // named by the record after it
      {"two in a row", {1, 2}, false, {3, 3}},  // both named by the one after them
      {"the last", {3}, false, {}},             // what a stop leaves
      {"before a checkpoint", {0}, true, {}},   // covered by the checkpoint
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    {
      Wal wal = Wal::open(path);
      append_delete(wal, "a");
      if (c.checkpoint_after_first) wal.append(WalEntry::create(WalEntryType::Checkpoint, {}));
      for (const char* id : {"b", "c", "d"}) append_delete(wal, id);
    }
    Bytes bytes = read_bytes(path);
    // The step of 25 holds up to the checkpoint, whose record has no payload and is shorter. The
    // checkpoint case flips only record 0, which lies before it.
    for (int record : c.flipped) bytes[record * 25 + 24] ^= 0x01;
    write_bytes(path, bytes);
    Wal wal = Wal::open(path);
    std::vector<std::uint64_t> damaged;
    wal.entries_after_checkpoint(&damaged);
    EXPECT_EQ(damaged, c.damaged);
  }
}

TEST_F(WalTest, OnlyRecordsAfterTheLastCheckpointAreReturned) {
  Bytes log;
  // Writes records straight into a buffer with chosen stamps, so the test depends on the reader
  // alone and not on what append does.
  auto add = [&](std::uint8_t type, std::uint64_t ts, const Bytes& payload) {
    WalEntry e = WalEntry::create(static_cast<WalEntryType>(type), payload);
    e.header.timestamp = ts;
    auto h = e.header.to_bytes();
    log.insert(log.end(), h.begin(), h.end());
    log.insert(log.end(), payload.begin(), payload.end());
  };
  add(2, 0, encode_wal_delete("a"));
  // The checkpoint, a header with no payload. It hides "a" and is not returned itself.
  add(100, 1, {});
  add(2, 2, encode_wal_delete("b"));
  write_bytes(path, log);
  Wal wal = Wal::open(path);
  const auto entries = wal.entries_after_checkpoint();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(parse_wal_delete(entries[0].data).id, "b");
}

TEST_F(WalTest, TruncateAdvancesTheEpoch) {
  {
    std::vector<std::uint8_t> meta(32, 0);
    // The epoch is a little-endian u64 at byte 24, so this sets it to 7.
    meta[24] = 7;
    write_bytes(meta_path(path), meta);
    Wal wal = Wal::open(path);  // an empty log keeps the stored epoch: epochs only grow
    EXPECT_EQ(wal.truncation_epoch(), 7u);
    EXPECT_TRUE(wal.epoch_known());
    append_delete(wal, "a");
    append_delete(wal, "b");
    // Empties the log and raises the stored epoch from 7 to 8 in one call; the lines below check
    // both files.
    wal.truncate();
    EXPECT_EQ(wal.entry_count(), 0u);
    EXPECT_EQ(wal.truncation_epoch(), 8u);
    EXPECT_EQ(read_bytes(path).size(), 0u);
    const auto m = read_bytes(meta_path(path));
    ASSERT_EQ(m.size(), 32u);
    EXPECT_EQ(base::load_le<std::uint64_t>(m.data() + 24), 8u);
    append_delete(wal, "c");
    // Timestamps run on across a truncation: "a" and "b" had 0 and 1, so "c" gets 2 although it is
    // the first record in the file.
    EXPECT_EQ(wal.entries_after_checkpoint()[0].header.timestamp, 2u);
  }
  Wal wal = Wal::open(path);
  EXPECT_EQ(wal.truncation_epoch(), 8u);
}

// An epoch file that cannot tell the epoch leaves it unknown, with or
// without records in the log; the next truncation writes it again.
TEST_F(WalTest, DamagedOrMissingEpochFileLeavesTheEpochUnknown) {
  {
    Wal wal = Wal::open(path);
    // Truncating an empty log advances the epoch too, so five calls leave a valid file that holds
    // epoch 5.
    for (int i = 0; i < 5; ++i) wal.truncate();
  }
  const std::vector<std::uint8_t> good = read_bytes(meta_path(path));
  ASSERT_EQ(good.size(), 32u);
  ASSERT_EQ(base::load_le<std::uint64_t>(good.data() + 24), 5u);
  // Flips a single bit at the given byte. At byte 26 it would turn the epoch 5 into 262149, a
  // plausible number that only the check can reject.
  const auto changed = [&](std::size_t at) {
    auto b = good;
    b[at] ^= 0x04;
    return b;
  };
  std::vector<std::uint8_t> longer = good;
  longer.push_back(0);
  const struct {
    const char* name;
    std::optional<std::vector<std::uint8_t>> meta;  // none: the file is deleted
  } cases[] = {
      {"empty", std::vector<std::uint8_t>{}},
      {"31 bytes", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
      {"33 bytes", longer},
      {"zero byte changed", changed(3)},
      {"check changed", changed(21)},
      {"epoch changed", changed(26)},
      {"deleted", std::nullopt},
  };
  for (const bool with_records : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_records ? ", records in the log" : ", empty log"));
      std::filesystem::remove(path);
      if (with_records) {
        Wal wal = Wal::open(path);
        append_delete(wal, "a");
      }
      // Done after the log is set up, because opening a log creates the epoch file when there is
      // none. Removing it first also serves the case that leaves it missing.
      std::filesystem::remove(meta_path(path));
      if (c.meta) write_bytes(meta_path(path), *c.meta);
      Wal wal = Wal::open(path);
      EXPECT_FALSE(wal.epoch_known());
      EXPECT_EQ(wal.truncation_epoch(), 0u);
      // The unknown epoch reads as 0 until the caller supplies one. With 6 given here, the
      // truncation stores 7 and the epoch is known again.
      wal.distrust_epoch(6);
      EXPECT_EQ(wal.truncation_epoch(), 6u);
      wal.truncate();
      EXPECT_TRUE(wal.epoch_known());
      // Opens the log a second time to read the epoch from the file and not from the first
      // object's memory.
      EXPECT_EQ(Wal::open(path).truncation_epoch(), 7u);
    }
  }
  // An epoch file written without the check still reads.
  std::vector<std::uint8_t> unchecked(32, 0);
  unchecked[24] = 9;
  write_bytes(meta_path(path), unchecked);
  Wal wal = Wal::open(path);
  EXPECT_TRUE(wal.epoch_known());
  EXPECT_EQ(wal.truncation_epoch(), 9u);
}

// Once records of an epoch were synced, P.wal.meta says so; a log that
// then holds none (removed, emptied) lost acknowledged writes.
TEST_F(WalTest, LogThatLostSyncedRecordsIsRefused) {
  {
    Wal wal = Wal::open(path);
    append_delete(wal, "a");
    EXPECT_EQ(read_bytes(meta_path(path)).size(), 0u);  // not synced: no mark yet
    wal.sync();
    const auto m = read_bytes(meta_path(path));
    ASSERT_EQ(m.size(), 32u);
    // Byte 0 is the mark. It is set by the sync and not by the append, since only synced records
    // count as acknowledged.
    EXPECT_EQ(m[0], 1u);
    append_delete(wal, "b");
    wal.sync();
  }
  EXPECT_EQ(Wal::open(path).entry_count(), 2u);
  // Kept so that each round can put the log back after losing it.
  const Bytes records = read_bytes(path);
  for (const bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "removed" : "emptied");
    if (removed) {
      std::filesystem::remove(path);
    } else {
      write_bytes(path, {});
    }
    try {
      Wal::open(path);
      ADD_FAILURE() << "opened";
    } catch (const RuvoError& e) {
      EXPECT_EQ(e.path(), path);
      EXPECT_NE(e.message().find("missing or empty"), std::string::npos) << e.message();
    }
    EXPECT_EQ(std::filesystem::exists(path), !removed);  // a missing log is not created
    // The next round and the truncation below both need a log that opens again.
    write_bytes(path, records);
  }
  // A truncation clears the mark with the records.
  {
    Wal wal = Wal::open(path);
    wal.truncate();
  }
  EXPECT_EQ(read_bytes(meta_path(path))[0], 0u);
  std::filesystem::remove(path);
  // With the mark cleared, a missing log is taken for a new one.
  EXPECT_EQ(Wal::open(path).entry_count(), 0u);
  // A flipped mark fails the check, and an unknown epoch refuses nothing.
  Bytes flipped = read_bytes(meta_path(path));
  // Sets the mark without renewing the check, so the file as a whole is disbelieved. The open then
  // succeeds although the log is empty and the mark is set.
  flipped[0] = 1;
  write_bytes(meta_path(path), flipped);
  EXPECT_FALSE(Wal::open(path).epoch_known());
}

TEST_F(WalTest, TruncateThatCannotAdvanceTheEpochKeepsTheRecords) {
  // A directory in the file's place makes the write fail while the log itself still opens.
  std::filesystem::create_directory(meta_path(path));  // P.wal.meta cannot be written
  Wal wal = Wal::open(path);
  append_delete(wal, "a");
  append_delete(wal, "b");
  // The failure has to come before the records are dropped. An emptied log under the old epoch
  // could not be told from one that was never truncated.
  EXPECT_THROW(wal.truncate(), RuvoError);
  EXPECT_EQ(wal.truncation_epoch(), 0u);
  EXPECT_EQ(wal.entry_count(), 2u);
  EXPECT_EQ(wal.entries_after_checkpoint().size(), 2u);
  append_delete(wal, "c");  // the log goes on after its records
  EXPECT_EQ(wal.entries_after_checkpoint().size(), 3u);
}

TEST(WalPayload, RoundTripsAndLimits) {
  const std::vector<float> v = {1.0f, -2.5f};
  auto ins = parse_wal_insert(encode_wal_insert("id", v, R"({"a":1})"));
  EXPECT_EQ(ins.id, "id");
  EXPECT_EQ(ins.vector, v);
  ASSERT_TRUE(ins.metadata.has_value());
  EXPECT_EQ(std::string(ins.metadata->begin(), ins.metadata->end()), R"({"a":1})");
  // Empty metadata is stored as a zero length and comes back as absent, not as an empty value.
  EXPECT_FALSE(parse_wal_insert(encode_wal_insert("id", v, "")).metadata.has_value());

  const Bytes edge_meta = {'{', '}'};
  auto edge = parse_wal_insert_edge(encode_wal_insert_edge("f", "t", "knows", 0.5f, edge_meta));
  EXPECT_EQ(edge.to_id, "t");
  EXPECT_EQ(edge.weight, 0.5f);
  EXPECT_EQ(edge.metadata, edge_meta);
  auto del_edge = parse_wal_delete_edge(encode_wal_delete_edge("f", "t", "knows"));
  EXPECT_EQ(del_edge.edge_type, "knows");

  // Exactly 65536 bytes pass and one more is refused, so the limit itself is allowed.
  const std::string max_id(MAX_STRING_ID_LEN, 'x');
  EXPECT_EQ(parse_wal_delete(encode_wal_delete(max_id)).id, max_id);
  const std::string long_id(MAX_STRING_ID_LEN + 1, 'x');
  EXPECT_THROW(encode_wal_delete(long_id), RuvoError);
  // Built by hand because the encoder refuses this id, and the decoder's own limit has to be
  // tested.
  Bytes forged;
  base::append_le(&forged, static_cast<std::uint32_t>(long_id.size()));
  forged.insert(forged.end(), long_id.begin(), long_id.end());
  try {
    parse_wal_delete(forged);
    FAIL();
  } catch (const RuvoError& e) {
    EXPECT_EQ(e.message(), "String ID length 65537 exceeds maximum 65536");
  }

  // The two oversized payloads end right after the bad length, so they also prove that the limit
  // is tested before the bytes are fetched; otherwise the message would be EOF_MESSAGE. The
  // lengths are little-endian: 01 00 10 00 is 1048577 and 01 00 00 01 is 16777217. In the UTF-8
  // case 0xC3 needs a continuation byte and 0x28 is not one.
  const struct {
    const char* name;
    Bytes payload;
    std::string message;
  } bad[] = {
      {"cut id", {5, 0, 0, 0, 'a'}, EOF_MESSAGE},
      {"invalid utf-8", {2, 0, 0, 0, 0xC3, 0x28, 0, 0, 0, 0, 0}, "invalid utf-8 sequence in string id"},
      {"too many components", {1, 0, 0, 0, 'a', 0, 0x01, 0x00, 0x10, 0x00},
       "Vector dimension 1048577 exceeds maximum 1048576"},
      {"metadata too long", {1, 0, 0, 0, 'a', 0, 0, 0, 0, 0, 0x01, 0, 0, 0x01},
       "Metadata length 16777217 exceeds maximum 16777216"},
  };
  for (const auto& c : bad) {
    try {
      parse_wal_insert(c.payload);
      ADD_FAILURE() << c.name;
    } catch (const RuvoError& e) {
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
  }
}

TEST(WalPayload, InsertTextFollowsTheMetadata) {
  const std::vector<float> one = {1.0f};
  // 18 bytes: the id with its length, the reserved byte, the count 1, 1.0f as 00 00 80 3f, and a
  // zero metadata length.
  const Bytes without_text = {1, 0, 0, 0, 'a', 0, 1, 0, 0, 0, 0x00, 0x00, 0x80, 0x3f, 0, 0, 0, 0};
  const struct {
    const char* name;
    std::optional<std::string_view> text;
    Bytes tail;  // the bytes after those of the same record without text
  } cases[] = {
      {"no text", std::nullopt, {}},
      {"empty text", "", {0, 0, 0, 0}},
      {"text", "hi", {2, 0, 0, 0, 'h', 'i'}},
      {"utf-8 text", "\xC3\xA9", {2, 0, 0, 0, 0xC3, 0xA9}},
  };
  for (const auto& c : cases) {
    Bytes expected = without_text;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    const Bytes payload = encode_wal_insert("a", one, "", c.text);
    // Compared byte for byte, so that a record without text keeps its exact old form and a text
    // changes nothing before it.
    EXPECT_EQ(payload, expected) << c.name;
    const WalInsertData back = parse_wal_insert(payload);
    EXPECT_EQ(back.id, "a") << c.name;
    EXPECT_EQ(back.vector, one) << c.name;
    EXPECT_FALSE(back.metadata.has_value()) << c.name;
    // An empty text must come back present and empty, unlike empty metadata, which comes back
    // absent.
    EXPECT_EQ(back.text, c.text ? std::optional<std::string>(*c.text) : std::nullopt) << c.name;
  }
  // Metadata and text together: the text comes after the metadata.
  const auto both = parse_wal_insert(encode_wal_insert("a", one, R"({"k":1})", "words"));
  EXPECT_EQ(std::string(both.metadata->begin(), both.metadata->end()), R"({"k":1})");
  EXPECT_EQ(both.text, "words");

  // The encoder refuses what the decoder would skip.
  const std::string too_long(MAX_TEXT_LEN + 1, 'x');
  EXPECT_THROW(encode_wal_insert("a", one, "", too_long), RuvoError);
  EXPECT_THROW(encode_wal_insert("a", one, "", "\xC3\x28"), RuvoError);
  EXPECT_THROW(check_insert_limits("a", 1, 0, "\xFF"), RuvoError);
  // The limit itself is accepted. Asking the check directly avoids encoding a record of more than
  // 64 MiB.
  EXPECT_NO_THROW(check_insert_limits("a", 1, 0, std::string(MAX_TEXT_LEN, 'x')));

  // Each tail follows a valid record, so the failure can only come from the text. The third one is
  // a bare length, 01 00 00 04 or 67108865, and must be refused for its size before the missing
  // bytes are noticed.
  const struct {
    const char* name;
    Bytes tail;
    std::string message;
  } bad[] = {
      {"cut length", {2, 0}, EOF_MESSAGE},
      {"cut text", {3, 0, 0, 0, 'h', 'i'}, EOF_MESSAGE},
      {"text too long", {0x01, 0, 0, 0x04}, "Text length 67108865 exceeds maximum 67108864"},
      {"invalid utf-8", {2, 0, 0, 0, 0xC3, 0x28}, "invalid utf-8 sequence in text"},
  };
  for (const auto& c : bad) {
    Bytes payload = without_text;
    payload.insert(payload.end(), c.tail.begin(), c.tail.end());
    try {
      parse_wal_insert(payload);
      ADD_FAILURE() << c.name;
    } catch (const RuvoError& e) {
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace ruvonex::ruvo::wal
