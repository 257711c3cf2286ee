#include "scrivel/docset/bitset_docset.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace scrivel::docset {
namespace {

BitSetDocSet docset_of(std::uint32_t max_value, const std::set<DocId>& members) {
  common::BitSet bits = common::BitSet::with_max_value(max_value);
  for (const DocId d : members) bits.insert(d);
  return BitSetDocSet(std::move(bits));
}

// The first member at or after target, END_OF_DOCS when none.
DocId model_seek(const std::set<DocId>& members, DocId target) {
  const auto it = members.lower_bound(target);
  return it == members.end() ? END_OF_DOCS : *it;
}

// Random sets of every density, walked by random advance, seek (near,
// inside the current word, far, past the end) and fill_buffer calls,
// against a std::set.
TEST(BitSetDocSet, AgreesWithASortedSetUnderRandomMoves) {
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t max_value = rng() % 5 == 0 ? rng() % 70 : rng() % 3000;
    std::set<DocId> members;
    const std::uint32_t density = 1 + rng() % 100;
    for (DocId d = 0; d < max_value; ++d) {
      if (rng() % 100 < density) members.insert(d);
    }
    BitSetDocSet set = docset_of(max_value, members);
    ASSERT_EQ(set.size_hint(), members.size());
    DocId want = model_seek(members, 0);
    ASSERT_EQ(set.doc(), want);
    while (want != END_OF_DOCS) {
      switch (rng() % 4) {
        case 0:
          want = model_seek(members, want + 1);
          ASSERT_EQ(set.advance(), want);
          break;
        case 1: {
          // Anywhere from the current document to past the end.
          const DocId target = want + static_cast<DocId>(rng() % (rng() % 2 ? 70 : max_value + 10));
          want = target >= max_value ? END_OF_DOCS : model_seek(members, target);
          ASSERT_EQ(set.seek(target), want) << "seek " << target << " max " << max_value;
          break;
        }
        case 2: {
          const DocId below = want - std::min<DocId>(want, rng() % 5);
          ASSERT_EQ(set.seek(below), want);  // a target behind moves nothing
          break;
        }
        default: {
          std::array<DocId, DOC_BUFFER_LEN> buffer{};
          const std::size_t n = set.fill_buffer(buffer);
          for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(buffer[i], want);
            want = model_seek(members, want + 1);
          }
          ASSERT_TRUE(n == DOC_BUFFER_LEN || want == END_OF_DOCS);
        }
      }
      ASSERT_EQ(set.doc(), want);
    }
    // Exhausted for good, also after a seek past the end left bits behind.
    EXPECT_EQ(set.advance(), END_OF_DOCS);
    EXPECT_EQ(set.size_hint(), members.size());  // the whole set, not what is left
  }
}

TEST(BitSetDocSet, EdgeSets) {
  BitSetDocSet none = docset_of(0, {});
  EXPECT_EQ(none.doc(), END_OF_DOCS);
  EXPECT_EQ(none.size_hint(), 0u);
  EXPECT_EQ(none.seek(5), END_OF_DOCS);

  BitSetDocSet empty = docset_of(200, {});
  EXPECT_EQ(empty.doc(), END_OF_DOCS);

  // A seek past the end ends the set even with members left in the word.
  BitSetDocSet cut = docset_of(100, {1, 2, 99});
  EXPECT_EQ(cut.seek(100), END_OF_DOCS);
  EXPECT_EQ(cut.advance(), END_OF_DOCS);

  BitSetDocSet last = docset_of(128, {63, 64, 127});
  EXPECT_EQ(last.doc(), 63u);
  EXPECT_EQ(last.advance(), 64u);
  EXPECT_EQ(last.seek(127), 127u);
  EXPECT_EQ(last.advance(), END_OF_DOCS);
}

TEST(BitSetDocSet, CountsSkipDeletedDocuments) {
  // Documents 0..99 all members; every fourth deleted.
  const std::uint32_t max_doc = 100;
  std::set<DocId> all;
  for (DocId d = 0; d < max_doc; ++d) all.insert(d);
  std::vector<std::uint8_t> bytes(4 + 16, 0);
  std::memcpy(bytes.data(), &max_doc, 4);
  for (DocId d = 0; d < max_doc; ++d) {
    if (d % 4 != 0) bytes[4 + d / 8] |= static_cast<std::uint8_t>(1u << (d % 8));
  }
  const AliveBitSet alive = AliveBitSet::open(common::SharedBytes::from_vec(bytes));
  BitSetDocSet counted = docset_of(max_doc, all);
  EXPECT_EQ(counted.count(alive), 75u);
  EXPECT_EQ(docset_of(max_doc, all).count_including_deleted(), 100u);
  BitSetDocSet tail = docset_of(max_doc, all);
  tail.seek(90);
  EXPECT_EQ(tail.count(alive), 8u);  // 90..99 without 92 and 96
}

}  // namespace
}  // namespace scrivel::docset
