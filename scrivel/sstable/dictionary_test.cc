/*
 * Checks key lookups, bound mapping and streaming against hand-worked cases, an ordered map and
 * damaged bytes. Tables are written in memory, opened as a dictionary over a file slice, and their
 * streams are flattened to (key, ordinal) pairs for comparison. Some tests read or patch the
 * footer directly, counting back from the table's end: the FST length starts at 28 bytes, the
 * index offset at 20, the number of keys at 12 and the version at 4. Version-2 tables are
 * assembled by hand from blocks taken out of freshly written tables.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "scrivel/common/file_slice.h"
#include "scrivel/common/io_error.h"
#include "scrivel/sstable/dictionary.h"
#include "scrivel/sstable/writer.h"
#include "src/base/endian.h"

namespace scrivel::sstable {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Zero bytes inside a std::string are kept, as the random keys need. A literal argument is first
// converted to std::string and so ends at its first zero byte.
Bytes b(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string s(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Keys are inserted as given, so callers pass them in ascending byte order without duplicates.
// Finishing consumes the writer.
Bytes void_table(const std::vector<std::string>& keys) {
  Writer<VoidSSTable, Bytes> writer{Bytes{}};
  for (const auto& k : keys) writer.insert(b(k), VoidValue{});
  return std::move(writer).finish();
}

Dictionary<VoidSSTable> open_void(const Bytes& table) {
  return Dictionary<VoidSSTable>::open(common::FileSlice::from_vec(table));
}

// Every key of a stream with its ordinal.
std::vector<std::pair<std::string, std::uint64_t>> collect(Streamer<VoidSSTable> stream) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  while (stream.advance()) out.emplace_back(s(stream.key()), stream.term_ord());
  return out;
}

// The ordinal reported when a key lies after the last block of a table with several blocks: the
// index finds no block, so there is nothing to count from.
const std::uint64_t NO_KEY = std::numeric_limits<std::uint64_t>::max();

// Ordinals count keys from 0, so with "b" = 0 and "d" = 1 a missing key reports the ordinal of the
// next greater key: "bb" and "c" both give next(1).
TEST(Dictionary, LooksUpKeysOfASingleBlockTable) {
  const auto dict = open_void(void_table({"b", "d"}));
  EXPECT_EQ(dict.num_terms(), 2u);
  const struct {
    std::string key;
    TermOrdHit hit;
  } cases[] = {
      {"b", TermOrdHit::exact(0)}, {"a", TermOrdHit::next(0)},  {"", TermOrdHit::next(0)},
      {"c", TermOrdHit::next(1)},  {"bb", TermOrdHit::next(1)}, {"d", TermOrdHit::exact(1)},
      {"e", TermOrdHit::next(2)},  // one block: the number of keys, not 2^64 - 1
  };
  for (const auto& c : cases) EXPECT_EQ(dict.term_ord_or_next(b(c.key)), c.hit) << c.key;
}

// A bound on a present key keeps its kind. A missing key stands for the gap before its next key,
// so whatever its own kind, a lower bound becomes included and an upper bound excluded: included
// "c" as the upper bound turns into excluded 1, the ordinal of "d".
TEST(Dictionary, MapsKeyBoundsToOrdinalBounds) {
  const auto dict = open_void(void_table({"b", "d"}));
  const struct {
    KeyBound lower, upper;
    OrdBound lower_ord, upper_ord;
  } cases[] = {
      {KeyBound::excluded(b("b")), KeyBound::included(b("c")), OrdBound::excluded(0), OrdBound::excluded(1)},
      {KeyBound::included(b("a")), KeyBound::excluded(b("d")), OrdBound::included(0), OrdBound::excluded(1)},
      {KeyBound::excluded(b("a")), KeyBound::included(b("d")), OrdBound::included(0), OrdBound::included(1)},
      {KeyBound::included(b("b")), KeyBound::excluded(b("c")), OrdBound::included(0), OrdBound::excluded(1)},
      {KeyBound::unbounded(), KeyBound::unbounded(), OrdBound::unbounded(), OrdBound::unbounded()},
  };
  for (const auto& c : cases) {
    const auto [lower, upper] = dict.term_bounds_to_ord(c.lower, c.upper);
    EXPECT_EQ(lower, c.lower_ord);
    EXPECT_EQ(upper, c.upper_ord);
  }
}

TEST(Dictionary, OpensTheEmptyTableAndRefusesOtherVersions) {
  const Bytes empty = void_table({});
  // A 4-byte end marker and a 28-byte footer, with no blocks and no index data.
  ASSERT_EQ(empty.size(), 32u);
  const auto dict = open_void(empty);
  EXPECT_EQ(dict.num_terms(), 0u);
  EXPECT_TRUE(collect(dict.stream()).empty());
  EXPECT_EQ(dict.term_ord_or_next(b("a")), TermOrdHit::next(0));

  for (const std::uint32_t version : {1u, 4u}) {
    Bytes table = void_table({"a"});
    // The version is the last field, so overwriting the final four bytes leaves a table that is
    // intact in every other respect.
    ruvonex::base::store_le(table.data() + table.size() - 4, version);
    try {
      open_void(table);
      ADD_FAILURE();
    } catch (const common::IoError& e) {
      EXPECT_EQ(e.kind(), common::IoErrorKind::Other);
      EXPECT_EQ(e.message(), "Unsupported sstable version, expected one of [2, 3], found " + std::to_string(version));
    }
  }
  try {
    // One byte fewer than index offset, key count and version take together (8 + 8 + 4), so
    // reading must fail before any version can be judged.
    open_void(Bytes(19, 0));
    ADD_FAILURE();
  } catch (const common::IoError& e) {
    EXPECT_EQ(e.kind(), common::IoErrorKind::UnexpectedEof);
    EXPECT_EQ(e.message(), "failed to fill whole buffer");
  }
}

TEST(Dictionary, ReadsRangeValues) {
  Writer<RangeSSTable, Bytes> writer{Bytes{}};
  writer.insert(b("a"), ByteRange{0, 10});
  writer.insert(b("ab"), ByteRange{10, 25});
  const auto dict = Dictionary<RangeSSTable>::open(common::FileSlice::from_vec(std::move(writer).finish()));
  // Starting at the second key means the first entry is skipped, yet value and ordinal must still
  // belong to "ab": range 10 to 25 and ordinal 1, not those of "a".
  auto stream = dict.range().ge(b("ab")).into_stream();
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(s(stream.key()), "ab");
  EXPECT_EQ(stream.value(), (ByteRange{10, 25}));
  EXPECT_EQ(stream.term_ord(), 1u);
  EXPECT_FALSE(stream.advance());
  // A finished stream stays finished when it is advanced again.
  EXPECT_FALSE(stream.advance());
}

// The 0xFF keys matter because such a byte cannot be raised to form the end of a prefix range.
// Keys starting with "a\xFF" end before "b", while those starting with "\xFF" run to the end of
// the table.
TEST(Dictionary, StreamsPrefixRanges) {
  const auto dict = open_void(void_table({"a", "ab", "abc", "ab\xFF", "ac", "a\xFF", "a\xFF\xFF", "b", "\xFF", "\xFF\xFF"}));
  using Hits = std::vector<std::pair<std::string, std::uint64_t>>;
  const struct {
    std::string prefix;
    Hits keys;
  } cases[] = {
      {"ab", {{"ab", 1}, {"abc", 2}, {"ab\xFF", 3}}},
      {"a\xFF", {{"a\xFF", 5}, {"a\xFF\xFF", 6}}},
      {"\xFF", {{"\xFF", 8}, {"\xFF\xFF", 9}}},
      {"", {{"a", 0}, {"ab", 1}, {"abc", 2}, {"ab\xFF", 3}, {"ac", 4}, {"a\xFF", 5}, {"a\xFF\xFF", 6}, {"b", 7},
            {"\xFF", 8}, {"\xFF\xFF", 9}}},
      {"abd", {}},
      {"c", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect(dict.prefix_range(b(c.prefix)).into_stream()), c.keys) << c.prefix;
  EXPECT_TRUE(collect(Streamer<VoidSSTable>::empty()).empty());
}

// Random keys over a small alphabet, so that prefixes are shared and
// lookups often hit, miss between keys, or extend keys.
std::vector<std::string> random_keys(std::mt19937_64& rng, std::size_t count, std::size_t max_len) {
  // The map drops duplicates and sorts. std::string compares chars as unsigned bytes, so 0xFE and
  // 0xFF sort after the letters, as they do in the table. The loop ends only if the alphabet and
  // max_len allow `count` distinct keys; the empty key is one of them.
  std::map<std::string, int> keys;
  const char alphabet[] = {'a', 'b', 'c', '\x00', '\xFE', '\xFF'};
  while (keys.size() < count) {
    std::string k(rng() % (max_len + 1), 'a');
    for (char& ch : k) ch = alphabet[rng() % std::size(alphabet)];
    keys.emplace(k, 0);
  }
  std::vector<std::string> out;
  for (const auto& [k, _] : keys) out.push_back(k);
  return out;
}

// The model maps each key to its position in sorted order, which is its ordinal, so lower_bound on
// it predicts every lookup and range. The fixed seed makes a failure repeatable.
TEST(Dictionary, AgreesWithAnOrderedMapOnRandomTables) {
  std::mt19937_64 rng(42);
  for (const std::size_t count : {1, 7, 300, 5000}) {
    const auto keys = random_keys(rng, count, count < 100 ? 4 : 40);
    std::map<std::string, std::uint64_t> model;
    for (std::size_t i = 0; i < keys.size(); ++i) model[keys[i]] = i;
    const Bytes table = void_table(keys);
    const auto dict = open_void(table);
    ASSERT_EQ(dict.num_terms(), keys.size());
    // A zero FST length means the table has no index data and at most one block, which decides
    // what a lookup past the last key reports.
    const bool one_block = ruvonex::base::load_le<std::uint64_t>(table.data() + table.size() - 28) == 0;

    // Random probes may be one byte longer than the longest key. Sampled real keys guarantee exact
    // hits, and the last key with "z" appended lies past the end.
    std::vector<std::string> probes = random_keys(rng, 300, 41);
    for (std::size_t i = 0; i < keys.size(); i += 1 + keys.size() / 200) probes.push_back(keys[i]);
    probes.push_back(keys.back() + "z");
    for (const auto& probe : probes) {
      const auto it = model.lower_bound(probe);
      TermOrdHit expected = TermOrdHit::next(it == model.end() ? keys.size() : it->second);
      if (it != model.end() && it->first == probe) expected = TermOrdHit::exact(it->second);
      const TermOrdHit got = dict.term_ord_or_next(b(probe));
      if (it == model.end() && !one_block && got.ordinal == NO_KEY) continue;  // past the last block's key
      ASSERT_EQ(got, expected) << count << " " << probe.size();
    }

    for (int round = 0; round < 40; ++round) {
      const std::string lo = probes[rng() % probes.size()];
      const std::string hi = probes[rng() % probes.size()];
      const std::string prefix = lo.substr(0, rng() % 3);
      std::vector<std::pair<std::string, std::uint64_t>> range_expected;
      std::vector<std::pair<std::string, std::uint64_t>> prefix_expected;
      // lo and hi are drawn independently, so hi may be equal to or below lo. The loop then stops
      // at once and the stream must be empty too.
      for (auto it = model.lower_bound(lo); it != model.end() && it->first < hi; ++it) range_expected.push_back(*it);
      for (auto it = model.lower_bound(prefix); it != model.end() && it->first.starts_with(prefix); ++it) {
        prefix_expected.push_back(*it);
      }
      ASSERT_EQ(collect(dict.range().ge(b(lo)).lt(b(hi)).into_stream()), range_expected);
      ASSERT_EQ(collect(dict.prefix_range(b(prefix)).into_stream()), prefix_expected);
    }
    std::vector<std::pair<std::string, std::uint64_t>> all(model.begin(), model.end());
    ASSERT_EQ(collect(dict.stream()), all);
  }
}

TEST(Dictionary, SeveralBlocksHaveAnIndexAndStartStreamsMidTable) {
  std::vector<std::string> keys;
  // All numbers have six digits, so numeric order is byte order and key 100000 + i has ordinal i.
  for (int i = 0; i < 20000; ++i) keys.push_back("key" + std::to_string(100000 + i));
  const Bytes table = void_table(keys);
  ASSERT_GT(ruvonex::base::load_le<std::uint64_t>(table.data() + table.size() - 28), 0u);
  const auto dict = open_void(table);
  EXPECT_EQ(dict.term_ord_or_next(b("zzz")), TermOrdHit::next(NO_KEY));
  EXPECT_EQ(dict.term_ord_or_next(b("key101500")), TermOrdHit::exact(1500));
  // A lower bound in the middle of a block: the block's smaller keys are
  // skipped, ordinals stay those of the whole table, and only the blocks of
  // the range are read.
  const auto slice = dict.file_slice_for_range(KeyBound::included(b("key101500")), KeyBound::excluded(b("key101510")));
  EXPECT_LT(slice.len(), table.size() / 4);
  const auto hits = collect(dict.range().ge(b("key101500")).lt(b("key101503")).into_stream());
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"key101500", 1500}, {"key101501", 1501}, {"key101502", 1502}};
  EXPECT_EQ(hits, expected);
  EXPECT_TRUE(collect(dict.range().ge(b("zzz")).into_stream()).empty());

  // Block keys "k100400xyz" shorten to "k100400y": a key between the two, such
  // as "k100400xyz~", locates that block, is not in it, and its next key is
  // the first of the next block.
  std::vector<std::string> long_keys;
  for (int i = 0; i < 20000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%dxyz", 100000 + i);
    long_keys.emplace_back(key);
  }
  const auto long_dict = open_void(void_table(long_keys));
  // Every key is tried, so each block boundary is crossed whatever the block size. The last key is
  // left out because it has no next key.
  for (std::size_t i = 0; i + 1 < long_keys.size(); ++i) {
    ASSERT_EQ(long_dict.term_ord_or_next(b(long_keys[i] + "~")), TermOrdHit::next(i + 1)) << long_keys[i];
  }
  // No block can hold a key from "zzz" on, so there are no bytes to read.
  EXPECT_TRUE(dict.file_slice_for_range(KeyBound::included(b("zzz")), KeyBound::unbounded()).is_empty());
}

// Builds a version-2 table by hand: the blocks of `blocks_of_keys`, then an
// index SSTable of their addresses.
Bytes version2_table(const std::vector<std::vector<std::string>>& blocks_of_keys) {
  Bytes table;
  std::vector<std::pair<std::string, BlockAddr>> addrs;
  std::uint64_t ordinal = 0;
  for (const auto& keys : blocks_of_keys) {
    Bytes one = void_table(keys);
    // With one block and no index data, the index offset lies directly behind the end marker.
    // Taking 4 off it leaves the block alone; a marker copied into the middle would end the data
    // early.
    const std::uint64_t index_offset = ruvonex::base::load_le<std::uint64_t>(one.data() + one.size() - 20);
    const std::uint64_t start = table.size();
    table.insert(table.end(), one.begin(), one.begin() + static_cast<std::ptrdiff_t>(index_offset - 4));
    addrs.emplace_back(keys.back(), BlockAddr{ordinal, ByteRange{start, table.size()}});
    ordinal += keys.size();
  }
  ruvonex::base::append_le(&table, std::uint32_t{0});
  const std::uint64_t index_offset = table.size();
  // Values are the block count and the first block's start, then a length and an ordinal step for
  // each block. Blocks are adjacent, so later starts follow from the lengths. Blocks of 2, 3 and 1
  // keys have first ordinals 0, 2 and 5, stored as steps 0, 2 and 3.
  Bytes values;
  vint::serialize_into_vec(addrs.size(), &values);
  vint::serialize_into_vec(addrs[0].second.byte_range.start, &values);
  std::uint64_t previous_ordinal = 0;
  Bytes key_entries;
  for (const auto& [key, addr] : addrs) {
    vint::serialize_into_vec(addr.byte_range.end - addr.byte_range.start, &values);
    vint::serialize_into_vec(addr.first_ordinal - previous_ordinal, &values);
    previous_ordinal = addr.first_ordinal;
    // Keeps no bytes of the previous key, so each key is stored whole.
    encode_keep_add(0, key.size(), &key_entries);
    key_entries.insert(key_entries.end(), key.begin(), key.end());
  }
  // The length covers the zero byte pushed next as well as the values and key entries, hence the +
  // 1.
  ruvonex::base::append_le(&table, static_cast<std::uint32_t>(values.size() + key_entries.size() + 1));
  table.push_back(0);
  table.insert(table.end(), values.begin(), values.end());
  table.insert(table.end(), key_entries.begin(), key_entries.end());
  ruvonex::base::append_le(&table, std::uint32_t{0});
  ruvonex::base::append_le(&table, index_offset);
  ruvonex::base::append_le(&table, ordinal);
  ruvonex::base::append_le(&table, std::uint32_t{2});
  return table;
}

TEST(Dictionary, ReadsVersion2Tables) {
  const Bytes table = version2_table({{"apple", "banana"}, {"cherry", "date", "fig"}, {"grape"}});
  const auto dict = open_void(table);
  EXPECT_EQ(dict.num_terms(), 6u);
  EXPECT_EQ(dict.term_ord_or_next(b("date")), TermOrdHit::exact(3));
  // "carrot" is after "banana", the last key of block 0, so it locates block 1 and stops at that
  // block's first key, "cherry", with ordinal 2.
  EXPECT_EQ(dict.term_ord_or_next(b("carrot")), TermOrdHit::next(2));
  EXPECT_EQ(dict.term_ord_or_next(b("zebra")), TermOrdHit::next(NO_KEY));
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {{"date", 3}, {"fig", 4}, {"grape", 5}};
  EXPECT_EQ(collect(dict.range().ge(b("d")).into_stream()), expected);

  Bytes broken = table;
  // The footer takes 20 bytes, the end marker 4 and the key "grape" 5, so this is the last byte of
  // the lengths stored before "grape".
  broken[broken.size() - 30] ^= 0x40;  // inside the index block
  try {
    open_void(broken);
  } catch (const common::IoError& e) {
    EXPECT_EQ(e.message(), "SSTable corruption");
  }
}

// Opens and queries damaged copies of `table`; every failure must be an
// IoError (ASan and UBSan watch the reads).
void exercise(const Bytes& table) {
  try {
    const auto dict = open_void(table);
    // In the undamaged table "key101500" is present with ordinal 500, while "key102999" falls
    // between two keys, as numbers go up in threes.
    for (const char* probe : {"", "a", "key101500", "key102999", "zzz"}) (void)dict.term_ord_or_next(b(probe));
    auto stream = dict.range().ge(b("key1005")).into_stream();
    for (int i = 0; i < 50 && stream.advance(); ++i) {
    }
    auto all = dict.stream();
    // Draining the stream decodes every block it reaches, and also requires that damaged lengths
    // cannot make it run forever.
    while (all.advance()) {
    }
  } catch (const common::IoError&) {
  }
}

TEST(Dictionary, DamagedTablesGiveIoErrorsNeverBadReads) {
  std::vector<std::string> keys;
  for (int i = 0; i < 1200; ++i) keys.push_back("key" + std::to_string(100000 + i * 3));
  const Bytes table = void_table(keys);
  // The step grows with the length: short cuts are tried one by one, longer ones more sparsely. A
  // cut table ends in bytes that were never meant as a footer.
  for (std::size_t len = 0; len < table.size(); len += 1 + len / 64) exercise(Bytes(table.begin(), table.begin() + len));
  std::mt19937_64 rng(3);
  for (int round = 0; round < 400; ++round) {
    Bytes bad = table;
    // Flip bits mostly in the index and footer, where offsets live.
    const std::size_t at = rng() % 2 ? bad.size() - 1 - rng() % 200 : rng() % bad.size();
    // Exactly one bit changes. About half of the rounds pick a byte among the last 200.
    bad[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    exercise(bad);
  }
}

}  // namespace
}  // namespace scrivel::sstable
