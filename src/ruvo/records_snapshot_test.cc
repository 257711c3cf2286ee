#include "src/ruvo/records_snapshot.h"

#include <gtest/gtest.h>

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

class RecordsSnapshotTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("db.records");
};

TEST_F(RecordsSnapshotTest, TwoIdsAreByteExact) {
  FakeRecords records;
  records.add("a", {1});
  records.add("b", {2});
  Bitmap dirty;
  dirty.add(1);
  write_records_snapshot(path, records, dirty, 0);
  // ids (in the table's order), deleted set, metadata count, dirty set, epoch.
  Bytes ordered = {'R', 'R', 'E', 'C', 2, 0, 0, 0, 2, 0, 0, 0};
  ordered.insert(ordered.end(), {1, 0, 0, 0, 'a', 0, 0, 0, 0, 1, 0, 0, 0, 'b', 1, 0, 0, 0});
  const auto empty = portable_bitmap_bytes(Bitmap());
  base::append_le(&ordered, static_cast<std::uint32_t>(empty.size()));
  ordered.insert(ordered.end(), empty.begin(), empty.end());
  base::append_le(&ordered, std::uint32_t{0});
  const auto one = portable_bitmap_bytes(dirty);
  base::append_le(&ordered, static_cast<std::uint32_t>(one.size()));
  ordered.insert(ordered.end(), one.begin(), one.end());
  base::append_le(&ordered, std::uint64_t{0});
  base::append_le(&ordered, base::crc32(ordered));  // over everything before it
  EXPECT_EQ(read_bytes(path), ordered);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(RecordsSnapshotTest, RoundTripAndDamagedFiles) {
  FakeRecords records;
  records.add("a", {1}, types::JsonValue::parse(R"({"x":1})"));
  records.add("b", {2}, types::JsonValue::parse(R"([1,2])"));
  records.remove("b");
  Bitmap dirty;
  dirty.add(0);
  dirty.add(1);
  write_records_snapshot(path, records, dirty, 9);
  const Bytes good = read_bytes(path);
  auto s = load_records_snapshot(path);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->id_to_slot.size(), 1u);
  EXPECT_EQ(s->deleted, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(s->metadata.size(), 2u);  // tombstoned slots keep their metadata here
  EXPECT_TRUE(s->dirty_since_flush == dirty);
  EXPECT_EQ(s->wal_truncation_epoch, 9u);

  // A file that fails a check is damage, never a missing snapshot: it may
  // hold the only copy of records.
  const auto damaged = [&](const Bytes& bytes) {
    write_bytes(path, bytes);
    try {
      load_records_snapshot(path);
    } catch (const RuvoError& e) {
      EXPECT_EQ(e.path(), path);
      return e.message().rfind("Records snapshot is damaged (", 0) == 0;
    }
    return false;
  };
  Bytes v1 = good;
  v1[4] = 1;
  EXPECT_TRUE(damaged(v1));
  const std::size_t checksum_at = good.size() - 4;
  for (std::size_t len = 0; len < good.size(); ++len) {
    if (len == checksum_at) continue;  // ends with its epoch, as files without a checksum do
    EXPECT_TRUE(damaged(Bytes(good.begin(), good.begin() + len))) << "cut to " << len;
  }
  for (std::size_t at = 0; at < good.size(); ++at) {
    Bytes flipped = good;
    flipped[at] ^= 0x10;
    EXPECT_TRUE(damaged(flipped)) << "byte " << at << " flipped";
  }
  write_bytes(path, Bytes(good.begin(), good.begin() + checksum_at));
  ASSERT_TRUE(load_records_snapshot(path).has_value());
  EXPECT_EQ(load_records_snapshot(path)->wal_truncation_epoch, 9u);
  EXPECT_FALSE(load_records_snapshot(dir.file("missing")).has_value());
}

TEST_F(RecordsSnapshotTest, InvalidMetadataIsLeftOutAndHugeCountsAreDamage) {
  Bytes b = {'R', 'R', 'E', 'C', 2, 0, 0, 0, 0, 0, 0, 0};
  const auto empty = portable_bitmap_bytes(Bitmap());
  base::append_le(&b, static_cast<std::uint32_t>(empty.size()));
  b.insert(b.end(), empty.begin(), empty.end());
  base::append_le(&b, std::uint32_t{2});
  for (const std::string json : {"{\"ok\":1}", "{bad"}) {
    base::append_le(&b, std::uint32_t{0});  // both for slot 0: the invalid one is skipped
    base::append_le(&b, static_cast<std::uint32_t>(json.size()));
    b.insert(b.end(), json.begin(), json.end());
  }
  base::append_le(&b, static_cast<std::uint32_t>(empty.size()));
  b.insert(b.end(), empty.begin(), empty.end());
  base::append_le(&b, std::uint64_t{3});
  write_bytes(path, b);
  auto s = load_records_snapshot(path);
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->metadata.count(0), 1u);
  EXPECT_TRUE(s->metadata.at(0) == types::JsonValue::parse("{\"ok\":1}"));
  // The bulk form keeps the text for the caller to parse, choosing between
  // the two entries as the parsed form does.
  auto text = load_records_snapshot(path, RecordForm::Bulk);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->metadata.empty());
  EXPECT_EQ(text->metadata_text, (std::unordered_map<std::uint32_t, std::string>{{0, "{\"ok\":1}"}}));

  Bytes huge = {'R', 'R', 'E', 'C', 2, 0, 0, 0};
  base::append_le(&huge, std::uint32_t{100000001});
  write_bytes(path, huge);
  EXPECT_THROW(load_records_snapshot(path), RuvoError);
}

// What the reader would refuse is refused by the writer, so a checkpoint
// fails rather than leave a snapshot that no open can read. Ids of the
// longest length, over a megabyte in all, round-trip.
TEST_F(RecordsSnapshotTest, WriterRefusesWhatTheReaderWouldNotRead) {
  FakeRecords longest;
  for (char c = 'a'; c < 'a' + 20; ++c) longest.add(std::string(65536, c), {1});
  write_records_snapshot(path, longest, Bitmap(), 3);
  const auto s = load_records_snapshot(path);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->id_to_slot.size(), 20u);
  EXPECT_EQ(s->id_to_slot.at(std::string(65536, 'c')), 2u);

  FakeRecords too_long;
  too_long.add("ok", {1});
  too_long.add(std::string(65537, 'L'), {1});
  try {
    write_records_snapshot(path, too_long, Bitmap(), 4);
    ADD_FAILURE() << "an id over the limit was written";
  } catch (const RuvoError& e) {
    EXPECT_EQ(e.message(), "String ID length 65537 exceeds maximum 65536");
  }
  EXPECT_EQ(load_records_snapshot(path)->wal_truncation_epoch, 3u) << "the last good snapshot stays";
}

}  // namespace
}  // namespace ruvonex::ruvo::file
