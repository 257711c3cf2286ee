// The writer adaptors, number mappings, dates, byte counts, the version record
// and JSON paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "scrivel/common/byte_count.h"
#include "scrivel/common/datetime.h"
#include "scrivel/common/json_path_writer.h"
#include "scrivel/common/num_mapping.h"
#include "scrivel/common/panic.h"
#include "scrivel/common/version.h"
#include "scrivel/common/writer.h"

namespace scrivel::common {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// What a ChunkySink saw; it outlives the sink, which its owner may release.
struct SinkLog {
  // Bytes in the order the sink accepted them, which may be fewer than a caller offered in one
  // write.
  ByteVec bytes;
  int flushes = 0;
  bool terminated = false;
};

// Accepts at most `limit` bytes per write and fails once `fail_after` bytes are in.
class ChunkySink final : public TerminatingWrite {
 public:
  // The log is borrowed and must outlive the sink. Tests keep it on the stack and read it after
  // the writer has destroyed the sink.
  explicit ChunkySink(SinkLog* log) : log_(log) {}
  std::size_t limit = 3;
  std::size_t fail_after = ~std::size_t{0};
  std::size_t write(Bytes b) override {
    // Checked before anything is stored, so a failing write leaves the log untouched. A write that
    // starts below the threshold may still pass it.
    if (log_->bytes.size() >= fail_after) throw IoError(IoErrorKind::Other, "disk full");
    const std::size_t n = std::min(b.size(), limit);
    log_->bytes.insert(log_->bytes.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    // A short count is a normal result: four bytes offered with the default limit report 3, and
    // the caller has to offer the rest again.
    return n;
  }
  void flush() override { ++log_->flushes; }
  void terminate_ref(AntiCallToken) override { log_->terminated = true; }

 private:
  SinkLog* log_;
};

// Nests two counters to show that each counts from its own construction, then checks that partial
// and failed writes count only the bytes taken.
TEST(CountingWriter, CountsWhatEachLevelAccepted) {
  CountingWriter<ByteVec> inner(ByteVec{});
  inner.write_all(ByteVec{1, 2, 3});
  EXPECT_EQ(inner.written_bytes(), 3u);
  CountingWriter<CountingWriter<ByteVec>> outer(std::move(inner));
  outer.write_all(ByteVec{4, 5});
  // The outer counter starts at zero although the inner one already holds three bytes. The two new
  // bytes pass through both, giving 2 outside and 3 + 2 = 5 inside.
  EXPECT_EQ(outer.written_bytes(), 2u);
  EXPECT_EQ(outer.inner().written_bytes(), 5u);
  // finish() hands back the wrapped writer, so one call on the outer counter yields the inner
  // counter with all five bytes in order.
  EXPECT_EQ(std::move(outer).finish().inner(), (ByteVec{1, 2, 3, 4, 5}));

  SinkLog log;
  ChunkySink sink(&log);
  CountingWriter<ChunkySink*> partial(&sink);
  // A single write offers four bytes but the sink takes three, and the count follows the sink's
  // answer rather than the size of the request.
  EXPECT_EQ(partial.write(ByteVec{9, 9, 9, 9}), 3u);
  EXPECT_EQ(partial.written_bytes(), 3u);
  // The log already holds three bytes, so the next write throws and the count must stay at 3.
  sink.fail_after = 3;
  EXPECT_THROW(partial.write_all(ByteVec{1}), IoError);
  EXPECT_EQ(partial.written_bytes(), 3u);
}

TEST(TerminatingBufWriter, BuffersThenTerminatesInOrder) {
  SinkLog log;
  TerminatingBufWriter writer(std::make_unique<ChunkySink>(&log));
  // Larger than the buffer by five bytes, so it cannot be held whole. It has to arrive after the
  // two bytes buffered earlier and before the one written later.
  ByteVec big(TerminatingBufWriter::BUFFER_SIZE + 5, 7);
  writer.write_all(ByteVec{1, 2});
  // Two bytes fit in the buffer, so nothing may have reached the sink yet.
  EXPECT_TRUE(log.bytes.empty());
  writer.write_all(big);
  writer.write_all(ByteVec{3});
  writer.terminate();
  ByteVec expected = {1, 2};
  expected.insert(expected.end(), big.begin(), big.end());
  expected.push_back(3);
  EXPECT_TRUE(log.bytes == expected);
  EXPECT_TRUE(log.terminated);
  // The sink is flushed once over the whole run, even though the big write already pushed bytes
  // out before terminate().
  EXPECT_EQ(log.flushes, 1);
  // Termination ends the writer's life: a later write is a caller's error and raises Panic, not
  // IoError.
  EXPECT_THROW(writer.write_all(ByteVec{1}), Panic);
}

TEST(TerminatingBufWriter, FirstErrorStopsTermination) {
  SinkLog log;
  // The sink is configured while the test still owns it, because ownership moves into the writer
  // below.
  auto owned = std::make_unique<ChunkySink>(&log);
  owned->fail_after = 1;
  owned->limit = 1;
  TerminatingBufWriter writer(std::move(owned));
  // Succeeds because the three bytes are only buffered. In terminate() the sink takes one byte,
  // then refuses the second, and that is where the error shows.
  writer.write_all(ByteVec{1, 2, 3});
  EXPECT_THROW(writer.terminate(), IoError);
  // A sink that lost data must not be marked as terminated, as that would present incomplete
  // output as finished.
  EXPECT_FALSE(log.terminated);
  EXPECT_THROW(writer.terminate(), Panic);  // released all the same
}

TEST(NumMapping, PreservesOrderAndRoundTrips) {
  // Listed in ascending order, with -0.0 before 0.0. The two compare equal as doubles, yet their
  // mapped integers must differ for the strict comparison below.
  const double doubles[] = {-std::numeric_limits<double>::infinity(), -1e300, -1.0, -0.0, 0.0, 1e-300, 1.0,
                            std::numeric_limits<double>::infinity()};
  for (std::size_t i = 0; i + 1 < std::size(doubles); ++i) {
    EXPECT_LT(f64_to_u64(doubles[i]), f64_to_u64(doubles[i + 1])) << doubles[i];
  }
  // Compares signs rather than values, so that a round trip turning -0.0 into 0.0 would be
  // noticed.
  for (const double d : doubles) EXPECT_EQ(std::signbit(u64_to_f64(f64_to_u64(d))), std::signbit(d));
  // The mapping shifts the signed range so that unsigned order matches signed order: the minimum
  // becomes 0, -1 lands just below the middle and 0 exactly on it.
  EXPECT_EQ(i64_to_u64(-1), 0x7FFFFFFFFFFFFFFFull);
  EXPECT_EQ(i64_to_u64(0), 0x8000000000000000ull);
  EXPECT_EQ(i64_to_u64(std::numeric_limits<std::int64_t>::min()), 0u);
  EXPECT_EQ(u64_to_i64(i64_to_u64(-12345)), -12345);
  ByteVec bytes = {1, 0, 2, 0};
  // Each 0 becomes 9 in the same buffer, and the length does not change.
  replace_in_place(0, 9, bytes);
  EXPECT_EQ(bytes, (ByteVec{1, 9, 2, 9}));
}

TEST(DateTime, ConversionsTruncationAndText) {
  // The second row is 02:00 local time at an offset of 7200 seconds, which is the epoch itself.
  // The last row lies one second before the epoch, where the division into days and seconds has to
  // round down.
  const struct {
    OffsetDateTime local;
    std::int64_t nanos;
    const char* text;
  } cases[] = {
      {{1970, 1, 1, 0, 0, 1, 500'000'000, 0}, 1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {{1970, 1, 1, 2, 0, 0, 0, 7200}, 0, "1970-01-01T00:00:00Z"},
      {{2000, 2, 29, 23, 59, 59, 1, 0}, 951868799'000'000'001, "2000-02-29T23:59:59.000000001Z"},
      {{1969, 12, 31, 23, 59, 59, 0, 0}, -1'000'000'000, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    const DateTime dt = DateTime::from_utc(c.local);
    EXPECT_EQ(dt.into_timestamp_nanos(), c.nanos);
    EXPECT_EQ(dt.debug(), c.text);
    const OffsetDateTime back = dt.into_utc();
    // Compared as instants, since the calendar fields come back in UTC and differ from the input
    // wherever that had an offset.
    EXPECT_EQ(DateTime::from_utc(back), dt);
    EXPECT_EQ(back.utc_offset_seconds, 0);
  }
  const DateTime plus = DateTime::from_timestamp_nanos(1'500'000'000);
  const DateTime minus = DateTime::from_timestamp_nanos(-1'500'000'000);
  EXPECT_EQ(plus.truncate(DateTimePrecision::Seconds).into_timestamp_nanos(), 1'000'000'000);
  // Rounding goes toward the epoch, so -1.5 s becomes -1 s and not -2 s.
  EXPECT_EQ(minus.truncate(DateTimePrecision::Seconds).into_timestamp_nanos(), -1'000'000'000);
  EXPECT_EQ(DateTime::from_timestamp_nanos(1'234'567).truncate(DateTimePrecision::Milliseconds).into_timestamp_nanos(),
            1'000'000);
  EXPECT_EQ(DateTime::from_timestamp_nanos(1'234'567).truncate(DateTimePrecision::Microseconds).into_timestamp_nanos(),
            1'234'000);
  EXPECT_EQ(DateTime::from_timestamp_micros(3).into_timestamp_nanos(), 3000);
}

TEST(DateTime, PrecisionJson) {
  EXPECT_EQ(precision_from_json("\"milliseconds\""), DateTimePrecision::Milliseconds);
  EXPECT_EQ(precision_from_json("{\"nanoseconds\":null}"), DateTimePrecision::Nanoseconds);
  EXPECT_EQ(precision_debug_name(DateTimePrecision::Microseconds), "Microseconds");
  try {
    precision_from_json("\"hours\"");
    FAIL();
  } catch (const IoError& e) {
    // Column 7 is the closing quote of the seven-character input: the name is judged once the
    // whole string has been read.
    EXPECT_STREQ(e.what(),
                 "unknown variant `hours`, expected one of `seconds`, `milliseconds`, `microseconds`, `nanoseconds` at line 1 "
                 "column 7");
  }
}

TEST(ByteCount, HumanReadable) {
  // Covers both sides of the first threshold. 999,999 bytes is 999.999 KB, which two decimals
  // round up to 1000.00 without moving on to MB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},          {999, "999 B"},           {1000, "1.00 KB"}, {1500, "1.50 KB"},
      {999'999, "1000.00 KB"}, {2'500'000'000, "2.50 GB"}, {3'000'000'000'000'000, "3.00 PB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(ByteCount(bytes).human_readable(), text);
}

TEST(Version, JsonForms) {
  // Pins the current numbers in the order major, minor, patch, index format version. Raising any
  // of them means updating the literals here too.
  EXPECT_EQ(version(), (Version{0, 26, 0, 7}));
  EXPECT_EQ(Version::from_json("{\"major\":0,\"minor\":26,\"patch\":0,\"index_format_version\":7}"), version());
  EXPECT_EQ(Version::from_json("[0,26,0,7]"), version());
  EXPECT_EQ(Version::from_json(version().to_json()), version());
  // Keys may come in any order, and an unknown key is skipped together with its nested value.
  EXPECT_EQ(Version::from_json("{\"index_format_version\":4,\"x\":[1],\"patch\":1,\"minor\":2,\"major\":3}"),
            (Version{3, 2, 1, 4}));
  // Columns count from 1 and point at the last character read. The missing field is reported at
  // the closing brace (46), the duplicate at the end of the second key (18). 4294967296 is one
  // more than a u32 holds. Input that merely stops early has its own error kind.
  const std::tuple<const char*, const char*, IoErrorKind> failures[] = {
      {"{\"major\":0,\"patch\":0,\"index_format_version\":7}", "missing field `minor` at line 1 column 46",
       IoErrorKind::InvalidData},
      {"{\"major\":0,\"major\":1,\"minor\":26,\"patch\":0,\"index_format_version\":7}",
       "duplicate field `major` at line 1 column 18", IoErrorKind::InvalidData},
      {"[0,26,0]", "invalid length 3, expected struct Version with 4 elements at line 1 column 8",
       IoErrorKind::InvalidData},
      {"[0,26,0,7,1]", "invalid length 5, expected 4 elements in sequence at line 1 column 12", IoErrorKind::InvalidData},
      {"[0,26,0,-7]", "invalid value: integer `-7`, expected u32 at line 1 column 10", IoErrorKind::InvalidData},
      {"[0,26,0,4294967296]", "invalid value: integer `4294967296`, expected u32 at line 1 column 18",
       IoErrorKind::InvalidData},
      {"{\"major\":", "EOF while parsing a value at line 1 column 9", IoErrorKind::UnexpectedEof},
  };
  for (const auto& [json, message, kind] : failures) {
    try {
      Version::from_json(json);
      // Reached only if the parse succeeds. It records the failure and lets the remaining rows
      // run.
      ADD_FAILURE() << json;
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), kind);
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(JsonPathWriter, SegmentsSeparatorsAndDots) {
  JsonPathWriter expanding = JsonPathWriter::with_expand_dots(true);
  expanding.push("a.b");
  expanding.push("c");
  // The literals are split because a hex escape takes in every hex digit after it: "\x01b" would
  // be one escape, not the separator followed by b.
  EXPECT_EQ(expanding.as_str(), std::string("a\x01" "b\x01" "c"));
  expanding.pop();
  EXPECT_EQ(expanding.as_str(), std::string("a\x01" "b"));
  expanding.pop();
  // Three pops follow two pushes, and the path must end up empty.
  expanding.pop();
  EXPECT_EQ(expanding.as_str(), "");

  JsonPathWriter plain;
  plain.push("a.b");
  EXPECT_EQ(plain.as_str(), "a.b");
  // An empty segment still adds its separator, so the path ends in \x01 before set_end() appends
  // the zero byte.
  plain.push("");
  plain.set_end();
  // The length 5 is given explicitly because a string built from the bare literal would stop at
  // the zero byte.
  EXPECT_EQ(static_cast<std::string>(plain), std::string("a.b\x01\x00", 5));
  plain.clear();
  EXPECT_EQ(plain.as_str(), "");
}

}  // namespace
}  // namespace scrivel::common
