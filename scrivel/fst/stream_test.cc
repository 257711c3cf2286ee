/*
 * Runs streams and unions over small in-memory FSTs and compares what they yield with hand-written
 * lists or with a std::map used as a model. drain() turns a stream into plain pairs, so one
 * comparison covers keys, values and order together. The random tests use fixed seeds, so a
 * failing round can be repeated.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "scrivel/fst/fst.h"
#include "scrivel/fst/union.h"

namespace scrivel::fst::stream_test {
namespace {

using Pairs = std::vector<std::pair<std::string, std::uint64_t>>;

Fst fst_of(const Pairs& pairs) { return Fst::from_iter(pairs); }

// Takes the stream by value and runs it to its end. Each key is copied into a string at once,
// because the item's span refers to the stream's own path buffer, which the next call changes.
template <Automaton A>
Pairs drain(Stream<A> s) {
  Pairs out;
  while (auto item = s.next()) {
    out.emplace_back(std::string(item->key.begin(), item->key.end()), item->value);
  }
  return out;
}

TEST(Stream, Bounds) {
  const Pairs keys = {{"", 0}, {"a", 1}, {"ab", 2}, {"abc", 3}, {"b", 4}, {"ba", 5}, {"c", 6}};
  const Fst fst = fst_of(keys);
  struct Case {
    const char* name;
    // A missing bound means the builder method is not called at all, which differs from a bound on
    // the empty key: "gt empty" drops the key "", while "all" keeps it.
    std::optional<std::pair<bool, std::string>> min;  // (included, key)
    std::optional<std::pair<bool, std::string>> max;
    std::vector<std::string> expected;
  };
  // Bounds that are not keys test the descent that fails midway. For "abb" the walk follows "ab",
  // finds no 'b' there and resumes at the next higher byte, giving "abc". For "bb" nothing higher
  // exists below "b", so it backs up to the root and goes on with "c". In "crossed" the first key
  // reached already lies beyond the upper bound, which ends the stream.
  const std::vector<Case> cases = {
      {"all", {}, {}, {"", "a", "ab", "abc", "b", "ba", "c"}},
      {"ge key", {{true, "ab"}}, {}, {"ab", "abc", "b", "ba", "c"}},
      {"gt key", {{false, "ab"}}, {}, {"abc", "b", "ba", "c"}},
      {"ge between keys", {{true, "abb"}}, {}, {"abc", "b", "ba", "c"}},
      {"gt between keys", {{false, "bb"}}, {}, {"c"}},
      {"ge beyond all", {{true, "d"}}, {}, {}},
      {"ge empty", {{true, ""}}, {}, {"", "a", "ab", "abc", "b", "ba", "c"}},
      {"gt empty", {{false, ""}}, {}, {"a", "ab", "abc", "b", "ba", "c"}},
      {"lt key", {}, {{false, "b"}}, {"", "a", "ab", "abc"}},
      {"le key", {}, {{true, "b"}}, {"", "a", "ab", "abc", "b"}},
      {"lt empty", {}, {{false, ""}}, {}},
      {"le empty", {}, {{true, ""}}, {""}},
      {"both", {{false, "a"}}, {{true, "ba"}}, {"ab", "abc", "b", "ba"}},
      {"crossed", {{true, "c"}}, {{true, "a"}}, {}},
  };
  for (const Case& c : cases) {
    auto b = fst.range();
    // The builder methods change `b` in place, so the returned reference can be ignored.
    if (c.min) c.min->first ? b.ge(c.min->second) : b.gt(c.min->second);
    if (c.max) c.max->first ? b.le(c.max->second) : b.lt(c.max->second);
    std::vector<std::string> got;
    for (const auto& [k, v] : drain(b.into_stream())) {
      got.push_back(k);
      // A direct lookup gives a second source for the value, which shows that outputs are summed
      // correctly even when the walk starts in the middle.
      EXPECT_EQ(fst.get(k), v) << c.name;
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Accepts keys of even length whose bytes are all 'a' or 'b'.
struct EvenAb {
  // `alive` turns false at the first other byte and stays false, since accept() ands it with the
  // old value. `even` flips on each byte and starts true, so the empty key matches.
  struct State {
    bool alive = true;
    bool even = true;
  };
  State start() const { return {}; }
  bool is_match(const State& s) const { return s.alive && s.even; }
  // Parity is left out on purpose: an odd path can still grow into a match, and refusing it here
  // would cut off "abba" below "abb". A dead path cannot recover, so the stream may skip
  // everything under it, such as "acaa" below "ac".
  bool may_match(const State& s) const { return s.alive; }
  State accept(const State& s, std::uint8_t b) const {
    return {s.alive && (b == 'a' || b == 'b'), !s.even};
  }
};

TEST(Stream, AutomatonFiltersAndPrunes) {
  const Fst fst = fst_of({{"", 9}, {"aa", 1}, {"ab", 2}, {"abb", 3}, {"abba", 4}, {"ac", 5},
                         {"acaa", 6}, {"b", 7}, {"bb", 8}});
  const EvenAb aut;
  EXPECT_EQ(drain(fst.search(aut).into_stream()),
            (Pairs{{"", 9}, {"aa", 1}, {"ab", 2}, {"abba", 4}, {"bb", 8}}));
  EXPECT_EQ(drain(fst.search(aut).gt("").lt("b").into_stream()),
            (Pairs{{"aa", 1}, {"ab", 2}, {"abba", 4}}));
  // The bound is a key but has odd length, so it is filtered out. The automaton must have been fed
  // the bound's three bytes during the seek for "abba" to come out as even.
  EXPECT_EQ(drain(fst.search(aut).ge("abb").into_stream()), (Pairs{{"abba", 4}, {"bb", 8}}));
}

// Keys are std::string throughout: they order byte-wise, as the FST does.
std::string random_key(std::mt19937_64& rng, int alphabet, int max_len) {
  // The length runs from 0 to max_len inclusive, so the empty key turns up too.
  std::string k(rng() % (max_len + 1), 'a');
  for (auto& b : k) b = static_cast<char>('a' + rng() % alphabet);
  return k;
}

// Builds random FSTs and compares random range queries with a plain filter over the map that holds
// the same pairs.
TEST(Stream, RandomRangesAgainstMap) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 30; ++round) {
    // Alphabets of 2 to 5 letters and lengths up to 1 to 6 make shared prefixes, repeated keys and
    // bounds that hit a key frequent.
    const int alphabet = 2 + round % 4;
    const int max_len = 1 + round % 6;
    std::map<std::string, std::uint64_t> expected;
    const int n = static_cast<int>(rng() % 200);
    // A repeated key overwrites its earlier value, and the map hands the builder distinct keys in
    // ascending order. With n = 0 the FST is empty.
    for (int i = 0; i < n; ++i) expected[random_key(rng, alphabet, max_len)] = rng() % 1000;
    MapBuilder mb = MapBuilder::memory();
    for (const auto& [k, v] : expected) mb.insert(k, v);
    const Fst fst(mb.into_inner());
    for (int q = 0; q < 40; ++q) {
      // The two bounds are drawn independently, so they may be crossed, equal or absent from the
      // map.
      const std::string lo = random_key(rng, alphabet, max_len);
      const std::string hi = random_key(rng, alphabet, max_len);
      const int lo_kind = static_cast<int>(rng() % 3);  // 0 ge, 1 gt, 2 none
      const int hi_kind = static_cast<int>(rng() % 3);  // 0 le, 1 lt, 2 none
      auto b = fst.range();
      if (lo_kind == 0) b.ge(lo);
      if (lo_kind == 1) b.gt(lo);
      if (hi_kind == 0) b.le(hi);
      if (hi_kind == 1) b.lt(hi);
      Pairs want;
      for (const auto& [k, v] : expected) {
        // Skips what the lower bound excludes: "ge" drops keys below `lo`, and "gt" drops `lo` as
        // well. The next line mirrors this for the upper bound.
        if ((lo_kind == 0 && k < lo) || (lo_kind == 1 && k <= lo)) continue;
        if ((hi_kind == 0 && k > hi) || (hi_kind == 1 && k >= hi)) continue;
        want.emplace_back(k, v);
      }
      auto s = b.into_stream();
      ASSERT_EQ(drain(std::move(s)), want) << "round " << round << " query " << q;
    }
  }
}

TEST(Union, MergesKeysWithOneEntryPerStream) {
  const Fst a = fst_of({{"a", 1}, {"b", 2}, {"d", 4}});
  const Fst b = fst_of({{"b", 20}, {"c", 30}, {"d", 3}});
  // The empty FST is pushed second. It contributes no values but still takes index 1, which is why
  // the values from `b` are expected under index 2.
  const Fst empty = fst_of({});
  OpBuilder op;
  op.push(a.range().into_stream()).push(empty.range().into_stream()).push(b.range().into_stream());
  Union u = op.union_();
  std::vector<std::pair<std::string, std::vector<IndexedValue>>> got;
  while (auto item = u.next()) {
    got.emplace_back(std::string(item->key.begin(), item->key.end()),
                     std::vector<IndexedValue>(item->values.begin(), item->values.end()));
  }
  const std::vector<std::pair<std::string, std::vector<IndexedValue>>> want = {
      {"a", {{0, 1}}},
      {"b", {{0, 2}, {2, 20}}},
      {"c", {{2, 30}}},
      {"d", {{2, 3}, {0, 4}}},  // ascending output, not stream order
  };
  EXPECT_EQ(got, want);
  // Asking again after the end must still give nothing.
  EXPECT_FALSE(u.next().has_value());
}

// Merges one to five random FSTs and walks the union in step with a map from each key to its
// expected entries.
TEST(Union, RandomAgainstMergedMaps) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 20; ++round) {
    const int streams = 1 + round % 5;
    std::vector<Fst> fsts;
    std::map<std::string, std::vector<IndexedValue>> want;
    for (int s = 0; s < streams; ++s) {
      std::map<std::string, std::uint64_t> keys;
      const int n = static_cast<int>(rng() % 100);
      for (int i = 0; i < n; ++i) keys[random_key(rng, 3, 5)] = rng() % 50;
      MapBuilder mb = MapBuilder::memory();
      for (const auto& [k, v] : keys) {
        mb.insert(k, v);
        // Streams are filled in index order, so each list in `want` is ascending by index. The
        // sort further down relies on this.
        want[k].push_back({static_cast<std::size_t>(s), v});
      }
      fsts.emplace_back(mb.into_inner());
    }
    OpBuilder op;
    for (const Fst& f : fsts) op.push(f.range().into_stream());
    Union u = op.union_();
    auto it = want.begin();
    while (auto item = u.next()) {
      // Must stop the test rather than merely record a failure, because the next line dereferences
      // `it`.
      ASSERT_NE(it, want.end());
      EXPECT_EQ(std::string(item->key.begin(), item->key.end()), it->first);
      std::vector<IndexedValue> values(item->values.begin(), item->values.end());
      // Values for one key are expected in ascending order of output, with equal outputs allowed.
      for (std::size_t i = 1; i < values.size(); ++i) {
        EXPECT_LE(values[i - 1].value, values[i].value);
      }
      auto by_index = [](const IndexedValue& x, const IndexedValue& y) { return x.index < y.index; };
      // Equal outputs may come from several streams, and their relative order is not tested.
      // Sorting by index gives both sides one definite order, as a stream contributes at most one
      // entry per key.
      std::sort(values.begin(), values.end(), by_index);
      EXPECT_EQ(values, it->second);
      ++it;
    }
    // Catches keys missing at the end, which the loop alone would not notice.
    EXPECT_EQ(it, want.end());
  }
}

}  // namespace
}  // namespace scrivel::fst::stream_test
