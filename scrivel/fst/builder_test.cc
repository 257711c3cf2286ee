/*
 * Compares the map builder's output byte for byte with small hand-framed FSTs, and reads other
 * maps back through Fst to check values and transitions. Larger runs push generated keys through a
 * sink and compare the result with a memory build of the same pairs. Apart from the cases about
 * order errors, keys must reach the builder in strictly increasing byte order.
 */
#include "scrivel/fst/builder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "scrivel/fst/error.h"
#include "scrivel/fst/fst.h"
#include "scrivel/fst/bytes_testing.h"

namespace scrivel::fst::builder_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes build(const std::vector<std::pair<std::string, std::uint64_t>>& pairs) {
  MapBuilder b = MapBuilder::memory();
  b.extend_iter(pairs);
  return b.into_inner();
}

// The root address counts from the first header byte and names the root node's last byte. Three
// node bytes after the 16-byte header occupy 16 to 18, so the root is 18; root 0 goes with no node
// bytes at all.
Bytes framed(const Bytes& nodes, std::uint64_t keys, std::uint64_t root) {
  return fst_bytes(2, nodes, keys, root);
}

TEST(MapBuilder, GoldenBytes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::uint64_t>> pairs;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"no keys", {}, framed({0x00, 0x00, 0x00}, 0, 18)},
      {"empty key, output 0", {{"", 0}}, framed({}, 1, 0)},
      {"empty key, output 7", {{"", 7}}, framed({0x07, 0x01, 0x00, 0x40}, 1, 19)},
      {"one key", {{"a", 0}}, framed({0x00, 0x10, 0x85}, 1, 18)},
      {"two keys with outputs", {{"a", 1}, {"b", 2}},
       framed({0x02, 0x01, 0x00, 0x00, 0x62, 0x61, 0x11, 0x02}, 2, 23)},
      // 'W' has no common-input code, so it is stored in a byte of its own.
      {"uncommon input", {{"W", 0}}, framed({0x00, 0x10, 0x57, 0x80}, 1, 19)},
      // "ab": the node for 'b' is written first; the root's transition on 'a'
      // points at it, the node written just before, with output 0: one byte.
      {"one-trans-next", {{"ab", 0}}, framed({0x00, 0x10, 0x9A, 0xC5}, 1, 19)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build(c.pairs), c.expected) << c.name;
  }
}

TEST(MapBuilder, WideNodesCarryIndexAndCount) {
  struct Case {
    int keys;
    std::size_t size;    // total bytes
    bool count_byte;     // count stored below the state byte
    std::uint8_t state;  // the root's state byte
  };
  // n one-byte keys with output 0: n inputs, n one-byte deltas, pack sizes,
  // an index of 256 from 33 on, a count byte when n is not 1..63, the state.
  const std::vector<Case> cases = {
      {32, 16 + 32 * 2 + 2 + 16, false, 32},
      {33, 16 + 33 * 2 + 256 + 2 + 16, false, 33},
      {64, 16 + 64 * 2 + 256 + 3 + 16, true, 0},
      {256, 16 + 256 * 2 + 256 + 3 + 16, true, 0},
  };
  for (const Case& c : cases) {
    MapBuilder b = MapBuilder::memory();
    for (int i = 0; i < c.keys; ++i) b.insert(Bytes{static_cast<std::uint8_t>(i)}, 0);
    const Bytes bytes = b.into_inner();
    ASSERT_EQ(bytes.size(), c.size) << c.keys;
    // The root is the last node written and the 16-byte footer follows it, so its state byte is
    // the 17th from the end.
    const std::size_t root = bytes.size() - 17;
    EXPECT_EQ(bytes[root], c.state) << c.keys;
    if (c.count_byte) {
      // 256 does not fit in a byte and is stored as 1, which stays unambiguous because a real
      // count of 1 goes in the state byte.
      EXPECT_EQ(bytes[root - 1], c.keys == 256 ? 1 : c.keys) << c.keys;
    }
    const Fst fst(bytes);
    for (int i = 0; i < c.keys; ++i) {
      EXPECT_EQ(fst.get(Bytes{static_cast<std::uint8_t>(i)}), 0u) << c.keys << " " << i;
    }
    EXPECT_FALSE(fst.get("").has_value());
    if (c.keys < 256) {
      EXPECT_FALSE(fst.get(Bytes{255}).has_value());
    }
  }
}

TEST(MapBuilder, OrderErrorsLeaveTheBuilderUsable) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    Bytes key;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"duplicate", {"a"}, {'a'}, ErrorKind::DuplicateKey, "Error inserting duplicate key: a."},
      {"prefix after extension",
       {"bc"},
       {'b'},
       ErrorKind::OutOfOrder,
       "Error inserting out-of-order key: b. (Previous key was bc.) Keys must be\n"
       "inserted in lexicographic order."},
      {"empty key after another", {"a"}, {}, ErrorKind::OutOfOrder,
       "Error inserting out-of-order key: . (Previous key was a.) Keys must be\n"
       "inserted in lexicographic order."},
      {"invalid UTF-8 shown as bytes", {"\xff"}, {0xFF}, ErrorKind::DuplicateKey,
       "Error inserting duplicate key: [255]."},
  };
  for (const Case& c : cases) {
    MapBuilder b = MapBuilder::memory();
    for (const std::string& k : c.before) b.insert(k, 1);
    try {
      b.insert(c.key, 9);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
      EXPECT_EQ(e.debug(), "Fst(" + c.message + ")") << c.name;
    }
    // Sorts after each earlier key, even "\xff", which is its prefix, so the builder must take it.
    // Reading 1 for the first key then shows that the refused value 9 left no trace.
    b.insert("\xff\xff\xff", 2);
    const Fst fst(b.into_inner());
    EXPECT_EQ(fst.len(), c.before.size() + 1) << c.name;
    EXPECT_EQ(fst.get("\xff\xff\xff"), 2u) << c.name;
    EXPECT_EQ(fst.get(c.before[0]), 1u) << c.name;
  }
}

// After "aa" the root's pending 'a' carries 5. Inserting "ab" with 3 leaves min(5, 3) = 3 there
// and pushes the excess 2 down to the second 'a', while 'b' gets the remaining 0. The sums are
// still 3 + 2 = 5 and 3 + 0 = 3.
TEST(MapBuilder, DecreasingOutputsMoveTheCommonPartUp) {
  const Fst fst(build({{"aa", 5}, {"ab", 3}}));
  EXPECT_EQ(fst.get("aa"), 5u);
  EXPECT_EQ(fst.get("ab"), 3u);
  const Transition shared = fst.root().transition(0);
  EXPECT_EQ(shared.inp, 'a');
  EXPECT_EQ(shared.out, 3u);
  const Node below = fst.node(shared.addr);
  ASSERT_EQ(below.num_trans(), 2u);
  EXPECT_EQ(below.transition(0).out, 2u);
  EXPECT_EQ(below.transition(1).out, 0u);
}

TEST(MapBuilder, SharedSuffixesAreWrittenOnce) {
  // "xa..." and "ya..." end in the same sub-graph; the registry finds it.
  const Bytes one = build({{"abcdefgh", 0}});
  const Bytes two = build({{"xabcdefgh", 0}, {"yabcdefgh", 0}});
  // The 'y' branch reuses the whole chain, so the second map adds just its two-way root: two
  // deltas, two inputs, pack sizes and state, 6 bytes. Another copy of the chain would add at
  // least 10 more and break the bound.
  EXPECT_LT(two.size(), one.size() + 12);
}

// A sink that keeps what it gets, optionally failing after a number of bytes.
class TestSink final : public common::Write {
 public:
  explicit TestSink(std::size_t fail_after = SIZE_MAX) : fail_after_(fail_after) {}
  std::size_t write(common::Bytes bytes) override {
    // Checked before anything is stored, so a refused write leaves got as it was.
    if (got.size() + bytes.size() > fail_after_) {
      throw common::IoError(common::IoErrorKind::Other, "disk full");
    }
    got.insert(got.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  void flush() override { ++flushes; }
  Bytes got;
  int flushes = 0;

 private:
  std::size_t fail_after_;
};

std::vector<std::pair<std::string, std::uint64_t>> numbered_keys(int n) {
  std::vector<std::pair<std::string, std::uint64_t>> pairs;
  for (int i = 0; i < n; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "key%08d", i * 7919 % 100000000);
    pairs.emplace_back(buf, static_cast<std::uint64_t>(i));
  }
  // Products wrap at 100000000, so i = 12628 gives key00001132, below the key for i = 1. Without
  // the sort the builder would throw OutOfOrder.
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

TEST(MapBuilder, SinkGetsTheSameBytesAsMemory) {
  const auto pairs = numbered_keys(20000);  // more than one 64 KiB chunk
  TestSink sink;
  MapBuilder b(&sink);
  b.extend_iter(pairs);
  EXPECT_TRUE(b.into_inner().empty());
  EXPECT_EQ(sink.got, build(pairs));
  EXPECT_GT(sink.got.size(), 64u * 1024);
  EXPECT_EQ(sink.flushes, 1);
}

TEST(MapBuilder, SinkErrorsPassThrough) {
  const auto pairs = numbered_keys(20000);
  // The builder hands over nothing until about 64 KiB have gathered, far above this limit, so the
  // first write already throws.
  TestSink sink(1000);
  MapBuilder b(&sink);
  EXPECT_THROW(
      {
        b.extend_iter(pairs);
        b.into_inner();
      },
      common::IoError);
}

}  // namespace
}  // namespace scrivel::fst::builder_test
