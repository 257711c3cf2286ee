/*
 * Checks that term dictionaries are written, read, searched and merged correctly, using ordered
 * maps and plain key lists as the reference. Sorted keys get consecutive ranges, the builder turns
 * them into a byte section, and the opened dictionary is drained through streams whose values are
 * compared with lookups by ordinal. Other tests patch, cut or flip bytes of such a section and
 * accept no exception but an IoError. The random tests use fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "scrivel/common/file_slice.h"
#include "scrivel/common/io.h"
#include "scrivel/common/io_error.h"
#include "scrivel/termdict/termdict.h"
#include "src/base/bytes.h"
#include "src/base/endian.h"

namespace scrivel::termdict {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ruvonex::base::load_le;

using ruvonex::base::bytes_of;
std::string s(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Term infos that follow each other, for keys in increasing order; term i
// has doc_freq i % 7 + 1.
std::map<std::string, TermInfo> with_infos(const std::vector<std::string>& keys, std::uint64_t start = 0) {
  // Keys must be sorted and distinct, or the map would reorder or overwrite entries and the ranges
  // would no longer follow one another. With start 0, term 0 gets postings 0 to 1 and positions 0
  // to 2, term 1 gets 1 to 3 and 2 to 6.
  std::map<std::string, TermInfo> out;
  std::uint64_t postings = start;
  std::uint64_t positions = 3 * start;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::uint64_t len = 1 + i % 13;
    out[keys[i]] = TermInfo{static_cast<std::uint32_t>(i % 7 + 1), {postings, postings + len},
                            {positions, positions + 2 * len}};
    postings += len;
    positions += 2 * len;
  }
  return out;
}

Bytes section(const std::map<std::string, TermInfo>& terms) {
  Bytes bytes;
  common::VecWriter writer(&bytes);
  TermDictionaryBuilder builder(&writer);
  // The map iterates in unsigned byte order, which gives the builder the strictly increasing keys
  // it insists on.
  for (const auto& [key, info] : terms) builder.insert(bytes_of(key), info);
  builder.finish();
  return bytes;
}

TermDictionary open_dict(Bytes bytes) { return TermDictionary::open(common::FileSlice::from_vec(std::move(bytes))); }

template <fst::Automaton A>
std::vector<std::string> collect(TermStreamer<A> stream, const TermDictionary& dict) {
  std::vector<std::string> out;
  while (stream.advance()) {
    EXPECT_EQ(dict.term_info_from_ord(stream.term_ord()), stream.value());
    out.push_back(s(stream.key()));
  }
  return out;
}

TEST(TermDictionary, TheEmptyDictionary) {
  const common::FileSlice& file = empty_term_dict_file();
  const Bytes bytes(file.read_bytes().as_slice().begin(), file.read_bytes().as_slice().end());
  // The 28 bytes are a 16-byte store, its 8-byte length and the 4-byte version; a shorter file
  // would make the subtractions below run past its start.
  ASSERT_GE(bytes.size(), 28u);
  const std::size_t n = bytes.size();
  EXPECT_EQ(load_le<std::uint64_t>(bytes.data() + n - 12), 16u);  // store length
  EXPECT_EQ(load_le<std::uint32_t>(bytes.data() + n - 4), 1u);    // version
  EXPECT_EQ(Bytes(bytes.end() - 28, bytes.end() - 12), Bytes(16, 0));
  EXPECT_EQ(n - 28, 35u);  // the FST of no keys
  const TermDictionary dict = TermDictionary::empty();
  EXPECT_EQ(dict.num_terms(), 0u);
  EXPECT_EQ(dict.get(bytes_of("")), std::nullopt);
  EXPECT_EQ(dict.get(bytes_of("a")), std::nullopt);
  EXPECT_TRUE(collect(dict.range().into_stream(), dict).empty());
}

TEST(TermDictionary, GetsAndStreamsTermsLikeAnOrderedMap) {
  std::mt19937_64 rng(5);
  for (const std::size_t count : {1, 255, 256, 257, 3000}) {
    std::map<std::string, int> unique;
    while (unique.size() < count) {
      std::string key(rng() % 12, 'a');
      // The alphabet includes 0x00, which would cut a C string short, and 0xFF, which would sort
      // before the letters if bytes were compared as signed.
      for (char& c : key) c = "abc\x00\xff"[rng() % 5];
      unique.emplace(key, 0);
    }
    std::vector<std::string> keys;
    for (const auto& [k, _] : unique) keys.push_back(k);
    const auto terms = with_infos(keys);
    const TermDictionary dict = open_dict(section(terms));
    ASSERT_EQ(dict.num_terms(), count);
    std::uint64_t ordinal = 0;
    for (const auto& [key, info] : terms) {
      ASSERT_EQ(dict.term_ord(bytes_of(key)), ordinal++);
      ASSERT_EQ(dict.get(bytes_of(key)), info);
    }
    // This extends the largest key, so it sorts after every term and cannot be one.
    EXPECT_EQ(dict.get(bytes_of(keys.back() + "\x01")), std::nullopt);
    EXPECT_EQ(collect(dict.stream(), dict), keys);

    for (int round = 0; round < 30; ++round) {
      // The lower bound is a prefix of up to three bytes, so it may be empty or no term at all,
      // while the upper bound is always a term and tells lt from le. The lower may exceed the
      // upper; then nothing is expected.
      const std::string lo = keys[rng() % keys.size()].substr(0, rng() % 4);
      const std::string hi = keys[rng() % keys.size()];
      std::vector<std::string> ge_lt, gt_le;
      for (const auto& k : keys) {
        if (k >= lo && k < hi) ge_lt.push_back(k);
        if (k > lo && k <= hi) gt_le.push_back(k);
      }
      ASSERT_EQ(collect(dict.range().ge(bytes_of(lo)).lt(bytes_of(hi)).into_stream(), dict), ge_lt);
      ASSERT_EQ(collect(dict.range().gt(bytes_of(lo)).le(bytes_of(hi)).into_stream(), dict), gt_le);
    }
  }
}

// Accepts the keys of even length that hold no 'c'.
struct EvenWithoutC {
  using State = int;  // length parity, or -1 after a 'c'
  State start() const { return 0; }
  bool is_match(State s) const { return s == 0; }
  bool may_match(State s) const { return s >= 0; }
  // The -1 state is final, so may_match lets a search give up on every key below that prefix. For
  // "abc" the states run 0, 1, 0, -1.
  State accept(State s, std::uint8_t byte) const { return s < 0 || byte == 'c' ? -1 : 1 - s; }
};

TEST(TermDictionary, SearchesWithAnAutomatonWithinBounds) {
  const std::vector<std::string> keys = {"", "a", "ab", "abc", "abcd", "ba", "bab", "baba", "cc", "dd"};
  const TermDictionary dict = open_dict(section(with_infos(keys)));
  const EvenWithoutC aut;
  // In the last case "abc" is within the inclusive bound but holds a 'c', as does "abcd", "bab"
  // has odd length and "baba" is the excluded upper bound, which leaves "ba".
  const struct {
    std::string ge, lt;
    std::vector<std::string> expected;
  } cases[] = {
      {"", "\xFF", {"", "ab", "ba", "baba", "dd"}},
      {"ab", "bb", {"ab", "ba", "baba"}},
      {"abc", "baba", {"ba"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect(dict.search(aut).ge(bytes_of(c.ge)).lt(bytes_of(c.lt)).into_stream(), dict), c.expected) << c.ge;
  }
}

TEST(TermDictionary, RefusesOtherTypesAndVersions) {
  const Bytes good = section(with_infos({"a", "b"}));
  const struct {
    std::size_t at_from_end;
    std::uint32_t value;
    std::string message;
  } cases[] = {
      {4, 2, "Unsupported dictionary type, compiled scrivel with Fst, but got SSTable"},
      {4, 7, "Unsupported dictionary type, found 7"},
      {8, 2, "Unsupported fst version, expected 1, found 2"},
  };
  // Each case patches a fresh copy, so one field is wrong at a time: the type number in the last
  // four bytes, or the version in the four before them.
  for (const auto& c : cases) {
    Bytes bad = good;
    ruvonex::base::store_le(bad.data() + bad.size() - c.at_from_end, c.value);
    try {
      open_dict(bad);
      ADD_FAILURE() << c.message;
    } catch (const common::IoError& e) {
      EXPECT_EQ(e.kind(), common::IoErrorKind::Other);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  Bytes bad_fst = good;
  // The FST comes first in the section, and damage to it is reported as InvalidData, unlike the
  // footer errors above.
  bad_fst[0] = 9;  // FST version 9
  try {
    open_dict(bad_fst);
    ADD_FAILURE();
  } catch (const common::IoError& e) {
    EXPECT_EQ(e.kind(), common::IoErrorKind::InvalidData);
    EXPECT_TRUE(e.message().starts_with("Fst data is corrupted: Fst(")) << e.message();
  }
}

TEST(TermDictionaryBuilder, RefusesKeysOutOfOrder) {
  Bytes bytes;
  common::VecWriter writer(&bytes);
  TermDictionaryBuilder builder(&writer);
  builder.insert(bytes_of("b"), TermInfo{1, {0, 1}, {0, 0}});
  // After "b", the first key is smaller and the second a duplicate; both must be refused. The
  // builder stays usable: "c" is still accepted below and the dictionary counts only two terms.
  for (const char* key : {"a", "b"}) {
    try {
      builder.insert_key(bytes_of(key));
      ADD_FAILURE() << key;
    } catch (const common::IoError& e) {
      EXPECT_EQ(e.kind(), common::IoErrorKind::Other);
    }
  }
  builder.insert(bytes_of("c"), TermInfo{1, {1, 2}, {0, 0}});
  builder.finish();
  const TermDictionary dict = open_dict(bytes);
  EXPECT_EQ(dict.num_terms(), 2u);
  EXPECT_EQ(dict.get(bytes_of("c")), (TermInfo{1, {1, 2}, {0, 0}}));
}

TEST(TermMerger, WalksSegmentsTogetherInKeyOrder) {
  // The distant starts make each segment's info for a shared key differ: "cherry" has postings
  // starting at 1, 1001 and 5000, so a mix-up between segments shows.
  const std::vector<std::map<std::string, TermInfo>> segments = {
      with_infos({"apple", "cherry", "fig"}, 0),
      with_infos({"banana", "cherry"}, 1000),
      with_infos({"cherry", "date", "fig"}, 5000),
  };
  std::vector<TermDictionary> dicts;
  std::vector<TermStreamer<fst::AlwaysMatch>> streams;
  for (const auto& seg : segments) {
    dicts.push_back(open_dict(section(seg)));
    streams.push_back(dicts.back().range().into_stream());
  }
  TermMerger merger(std::move(streams));
  std::vector<std::pair<std::size_t, TermInfo>> infos;
  std::vector<std::pair<std::string, std::vector<std::size_t>>> seen;
  while (merger.advance()) {
    // The vector is reused between keys, so the call has to replace its contents; leftovers would
    // add segments to the expected lists.
    merger.current_segment_ords_and_term_infos(&infos);
    std::vector<std::size_t> segs;
    for (const auto& [seg, info] : infos) {
      segs.push_back(seg);
      EXPECT_EQ(info, segments[seg].at(s(merger.key())));
    }
    seen.emplace_back(s(merger.key()), segs);
  }
  const std::vector<std::pair<std::string, std::vector<std::size_t>>> expected = {
      {"apple", {0}}, {"banana", {1}}, {"cherry", {0, 1, 2}}, {"date", {2}}, {"fig", {0, 2}}};
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(merger.advance());

  std::vector<TermStreamer<fst::AlwaysMatch>> one;
  // Segment numbers are positions in the merger's own stream list, so the dictionary that was
  // segment 1 above is segment 0 here.
  one.push_back(dicts[1].range().into_stream());
  TermMerger single(std::move(one));
  ASSERT_TRUE(single.advance());
  EXPECT_EQ(s(single.key()), "banana");
  EXPECT_EQ(single.current_segment_and_term_ordinals()[0], (std::pair<std::size_t, std::uint64_t>{0, 0}));
}

// Opens damaged copies and reads everything; every failure must be an
// IoError (ASan and UBSan watch the reads).
void exercise(const Bytes& bytes) {
  try {
    const TermDictionary dict = open_dict(bytes);
    // The lookups cover a key before the first term, the first and last terms written by the test
    // below, and a key past the end.
    for (const char* key : {"", "key1000", "key1299", "zz"}) (void)dict.get(bytes_of(key));
    auto stream = dict.range().into_stream();
    while (stream.advance()) {
    }
  } catch (const common::IoError&) {
  }
}

TEST(TermDictionary, DamagedSectionsGiveIoErrorsNeverBadReads) {
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back("key" + std::to_string(1000 + i));
  const Bytes good = section(with_infos(keys));
  // Tries every length up to 50, then grows the step with the length: at 100 bytes it is 3.
  for (std::size_t len = 0; len < good.size(); len += 1 + len / 50) exercise(Bytes(good.begin(), good.begin() + len));
  std::mt19937_64 rng(9);
  for (int round = 0; round < 400; ++round) {
    Bytes bad = good;
    // Flips exactly one bit. The damage may go unnoticed, so exercise also accepts a read that
    // succeeds.
    bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    exercise(bad);
  }
}

}  // namespace
}  // namespace scrivel::termdict
