/*
 * Exercises SparseIndex by changing it through insert, remove, remap_slot and compact, then
 * checking that stored vectors and posting lists still describe the same weights. Small hand-built
 * cases pin down posting order, ties and filters. The randomized test keeps a plain map in step
 * with the index and compares search results with a full scan of that map. Results are compared
 * exactly, scores included, so the scan has to add its products in a fixed order.
 */
#include "src/vector/sparse/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

namespace ruvonex::vector::sparse::index::index_test {
namespace {

// Goes through from_pairs, so the literals may be unsorted or repeat a dimension, and a non-finite
// weight throws.
SparseVector vec(std::vector<std::pair<std::uint32_t, float>> pairs) {
  return SparseVector::from_pairs(std::move(pairs));
}

// Checks the index's structural invariants against its stored vectors.
void expect_consistent(const SparseIndex& index) {
  EXPECT_EQ(index.len(), index.vectors().size());
  // Counts the weights on the vector side, to be matched below against the elements on the posting
  // side.
  std::size_t stored_weights = 0;
  for (const auto& [slot, v] : index.vectors()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto it = index.postings().find(v.indices()[i]);
      ASSERT_NE(it, index.postings().end()) << "slot " << slot << " dim " << v.indices()[i];
      const auto& elements = it->second.elements;
      // Exactly one element per slot: a second would add the weight twice to a score. The check
      // also makes the dereference of the find_if result below valid, since a failed ASSERT leaves
      // this helper, though not the calling test.
      ASSERT_EQ(std::count_if(elements.begin(), elements.end(),
                              [s = slot](const PostingElement& e) { return e.id == s; }),
                1);
      auto e = std::find_if(elements.begin(), elements.end(),
                            [s = slot](const PostingElement& e) { return e.id == s; });
      EXPECT_EQ(e->weight, v.values()[i]);
    }
    stored_weights += v.size();
  }
  std::size_t elements = 0;
  for (const auto& [dim, list] : index.postings()) {
    // A dimension whose last element goes must lose its map entry too, so an empty list is an
    // error.
    EXPECT_FALSE(list.elements.empty()) << "dim " << dim;
    elements += list.elements.size();
  }
  // The loop over vectors proves that each stored weight has its element but would not notice
  // leftovers. Equal totals rule those out, for instance an element that a replaced vector left
  // behind.
  EXPECT_EQ(elements, stored_weights);
}

std::vector<std::uint32_t> slots_of(const std::vector<SlotScore>& hits) {
  std::vector<std::uint32_t> out;
  for (const auto& h : hits) out.push_back(h.slot);
  return out;
}

// A missing dimension and an empty list both give an empty result; tests that must tell them apart
// ask postings().contains.
std::vector<std::uint32_t> posting_ids(const SparseIndex& index, std::uint32_t dim) {
  std::vector<std::uint32_t> out;
  auto it = index.postings().find(dim);
  if (it != index.postings().end()) {
    for (const auto& e : it->second.elements) out.push_back(e.id);
  }
  return out;
}

TEST(SparseIndexTest, InsertReplacesAndRemoveCleansUp) {
  SparseIndex index;
  index.insert(1, vec({{10, 1.0f}, {20, 2.0f}}));
  index.insert(2, vec({{10, 3.0f}}));
  index.insert(1, vec({{30, 4.0f}}));  // replaces slot 1 completely
  expect_consistent(index);
  EXPECT_EQ(index.len(), 2u);
  EXPECT_FALSE(index.postings().contains(20));
  // Replacing slot 1 takes its element out of a list it shares, while the element of slot 2 stays.
  EXPECT_EQ(posting_ids(index, 10), std::vector<std::uint32_t>{2});

  index.remove(7);  // no vector: nothing changes
  EXPECT_EQ(index.len(), 2u);
  index.remove(2);  // the only slot of dimension 10
  EXPECT_FALSE(index.postings().contains(10));
  EXPECT_EQ(index.get(2), nullptr);
  ASSERT_NE(index.get(1), nullptr);
  EXPECT_EQ(*index.get(1), vec({{30, 4.0f}}));
  expect_consistent(index);
}

TEST(SparseIndexTest, RemoveKeepsOrderOfOtherPostings) {
  SparseIndex index;
  for (std::uint32_t s : {4u, 1u, 3u, 2u}) index.insert(s, vec({{7, 1.0f}}));
  index.remove(1);
  // The list starts as 4, 1, 3, 2. Filling the gap with the last element would give 4, 2, 3, so
  // the removal has to close the gap in order.
  EXPECT_EQ(posting_ids(index, 7), (std::vector<std::uint32_t>{4, 3, 2}));
}

TEST(SparseIndexTest, RemapSlotMovesVectorAndPostings) {
  SparseIndex index;
  index.insert(1, vec({{10, 1.0f}, {20, 2.0f}}));
  index.insert(2, vec({{10, 5.0f}}));
  index.remap_slot(1, 9);
  expect_consistent(index);
  EXPECT_EQ(index.get(1), nullptr);
  // The element is renumbered where it stands: removing and appending it would give 2, 9.
  EXPECT_EQ(posting_ids(index, 10), (std::vector<std::uint32_t>{9, 2}));

  index.remap_slot(5, 6);  // no vector at 5
  EXPECT_EQ(index.len(), 2u);

  // A target slot that already holds a vector gives it up rather than
  // ending with two posting elements for one slot.
  index.remap_slot(9, 2);
  expect_consistent(index);
  EXPECT_EQ(index.len(), 1u);
  // Slot 2 held 5.0 in dimension 10 and now has the moved 1.0, so the old vector is replaced, not
  // merged.
  EXPECT_EQ(*index.get(2), vec({{10, 1.0f}, {20, 2.0f}}));
}

TEST(SparseIndexTest, CompactRenumbersAndDropsUnmapped) {
  SparseIndex index;
  index.insert(0, vec({{1, 1.0f}, {2, 1.0f}}));
  index.insert(3, vec({{1, 2.0f}}));
  index.insert(5, vec({{2, 3.0f}, {4, 3.0f}}));
  index.insert(6, vec({{4, 4.0f}, {9, 1.0f}}));
  // Maps old slots to new ones. Slot 3 is not in the map and is dropped, so the list of dimension
  // 1 shrinks from 0, 3 to 0, while that of dimension 4 turns from 5, 6 into 1, 2.
  index.compact({{0, 0}, {5, 1}, {6, 2}});
  expect_consistent(index);
  EXPECT_EQ(index.len(), 3u);
  EXPECT_EQ(posting_ids(index, 1), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(posting_ids(index, 2), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(posting_ids(index, 4), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(*index.get(2), vec({{4, 4.0f}, {9, 1.0f}}));

  index.compact({});
  EXPECT_EQ(index.len(), 0u);
  EXPECT_TRUE(index.postings().empty());
}

TEST(SparseIndexTest, SearchEdgeCases) {
  SparseIndex index;
  EXPECT_TRUE(index.search(vec({{1, 1.0f}}), 5).empty());
  index.insert(1, vec({{1, 1.0f}}));
  index.insert(2, vec({{1, 1.0f}}));
  index.insert(3, vec({{1, 1.0f}}));
  // An explicit zero weight is stored and gets a posting element, which makes slot 4 a candidate
  // for dimension 1 with score 0.
  index.insert(4, vec({{1, 0.0f}, {8, 5.0f}}));
  index.insert(5, vec({{8, 5.0f}}));
  EXPECT_TRUE(index.search(vec({{1, 1.0f}}), 0).empty());
  EXPECT_TRUE(index.search(vec({}), 3).empty());

  // Equal scores at the cut: the higher slots survive.
  EXPECT_EQ(slots_of(index.search(vec({{1, 1.0f}}), 2)), (std::vector<std::uint32_t>{2, 3}));
  // A zero score still counts when fewer than k slots score; slot 5 shares
  // no dimension and is no candidate.
  auto hits = index.search(vec({{1, 1.0f}}), 10);
  // The three slots scoring 1 are listed by ascending slot, the reverse of the preference used at
  // the cut.
  EXPECT_EQ(slots_of(hits), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(hits.back().score, 0.0f);
  // Negative query weights rank below zero.
  EXPECT_EQ(slots_of(index.search(vec({{1, -1.0f}}), 10)),
            (std::vector<std::uint32_t>{4, 1, 2, 3}));
}

TEST(TopKFromScoresTest, OrdersByTotalOrderAndSelectsNaNFirst) {
  const float pos_nan = std::numeric_limits<float>::quiet_NaN();
  // Negation flips only the sign of the NaN. Ordinary comparison cannot tell the two apart, but a
  // total order puts one above infinity and the other below every number.
  const float neg_nan = -pos_nan;
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<SlotScore> scores = {{1, 0.0f},  {2, -0.0f}, {3, inf},     {4, pos_nan},
                                   {5, -1.0f}, {6, neg_nan}, {7, 2.0f}};
  // Selection counts every NaN above every number, but the final order puts a
  // negative NaN last.
  auto top3 = top_k_from_scores(scores, 3);
  // Both NaNs and infinity are selected, so 2.0 is cut although it is listed ahead of the negative
  // NaN when everything is kept.
  EXPECT_EQ(slots_of(top3), (std::vector<std::uint32_t>{4, 3, 6}));
  auto all = top_k_from_scores(scores, 100);
  // Slot 1 precedes slot 2 because +0 ranks above -0, not because of its lower number.
  EXPECT_EQ(slots_of(all), (std::vector<std::uint32_t>{4, 3, 7, 1, 2, 5, 6}));
  EXPECT_TRUE(top_k_from_scores(scores, 0).empty());
}

// The exact answer by a full scan over the stored vectors: the slots that
// share a dimension with the query and pass the filter, scored in ascending
// dimension order, selected by (score, slot) descending and listed by score
// descending, then slot ascending.
std::vector<SlotScore> reference_search(const std::map<std::uint32_t, SparseVector>& stored,
                                        const SparseVector& q, std::uint64_t k,
                                        const std::function<bool(std::uint32_t)>& admits) {
  std::vector<SlotScore> scored;
  for (const auto& [slot, v] : stored) {
    if (!admits(slot)) continue;
    bool shares = false;
    float score = 0.0f;
    // Float addition depends on its order, and the results are compared with ==, so the products
    // are added by ascending query dimension.
    for (std::size_t i = 0; i < q.size(); ++i) {
      auto pos = std::lower_bound(v.indices().begin(), v.indices().end(), q.indices()[i]);
      if (pos == v.indices().end() || *pos != q.indices()[i]) continue;
      // Kept apart from the score, because a shared dimension can contribute zero or products can
      // cancel out; such a slot is still a candidate.
      shares = true;
      score += v.values()[pos - v.indices().begin()] * q.values()[i];
    }
    if (shares) scored.push_back({slot, score});
  }
  // Two sorts are needed because ties go opposite ways. With slots 1, 2, 3 tied and k = 2, this
  // one gives 3, 2, 1, the resize keeps 3, 2, and the second lists 2, 3.
  std::sort(scored.begin(), scored.end(), [](const SlotScore& a, const SlotScore& b) {
    return a.score != b.score ? a.score > b.score : a.slot > b.slot;
  });
  if (scored.size() > k) scored.resize(k);
  std::sort(scored.begin(), scored.end(), [](const SlotScore& a, const SlotScore& b) {
    return a.score != b.score ? a.score > b.score : a.slot < b.slot;
  });
  return scored;
}

// Draws up to six pairs; repeated dimensions collapse in from_pairs, so the vector may be shorter
// or empty. dims must be at least 1, as dims - 1 would wrap at zero.
SparseVector random_vector(std::mt19937& rng, std::uint32_t dims, bool integer_weights) {
  std::uniform_int_distribution<std::uint32_t> dim(0, dims - 1);
  std::uniform_int_distribution<int> count(0, 6);
  std::uniform_int_distribution<int> small(-3, 3);
  std::uniform_real_distribution<float> real(-2.0f, 2.0f);
  std::vector<std::pair<std::uint32_t, float>> pairs;
  for (int n = count(rng); n > 0; --n) {
    pairs.emplace_back(dim(rng), integer_weights ? static_cast<float>(small(rng)) : real(rng));
  }
  return SparseVector::from_pairs(std::move(pairs));
}

// Random inserts, replacements and removals; every search, plain, with a
// scoring filter and with the over-fetching filter, must equal the scan.
TEST(SparseIndexTest, SearchEqualsExactScanOnRandomData) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const bool integer_weights = seed % 2 == 0;  // integer weights make many ties
    // Runs from 7 dimensions at seed 1 to 40 at seed 12, few enough that queries and vectors often
    // overlap.
    const std::uint32_t dims = 4 + seed * 3;
    SparseIndex index;
    std::map<std::uint32_t, SparseVector> stored;
    // 320 inserts fall on 151 possible slots, so replacements are certain to occur. A removal may
    // hit a slot without a vector, which must change nothing on either side.
    std::uniform_int_distribution<std::uint32_t> slot(0, 150);
    for (int op = 0; op < 400; ++op) {
      const std::uint32_t s = slot(rng);
      if (op % 5 == 4) {
        index.remove(s);
        stored.erase(s);
      } else {
        SparseVector v = random_vector(rng, dims, integer_weights);
        index.insert(s, v);
        stored.insert_or_assign(s, v);
      }
    }
    expect_consistent(index);
    for (int q = 0; q < 25; ++q) {
      const SparseVector query = random_vector(rng, dims, integer_weights);
      const std::uint64_t k = 1 + rng() % 12;
      const auto everything = [](std::uint32_t) { return true; };
      // The filter admits every second, third or fourth slot.
      const std::uint32_t modulus = 2 + rng() % 3;
      const auto admits = [modulus](std::uint32_t s) { return s % modulus == 0; };

      EXPECT_EQ(index.search(query, k), reference_search(stored, query, k, everything));
      EXPECT_EQ(index.search_with_filter(query, k, admits),
                reference_search(stored, query, k, admits));

      std::vector<SlotScore> expected_post;
      // Models the over-fetching search: take the best 4 * k without the filter, then keep the
      // first k that pass. Those are already in listed order, so a tie at this second cut favours
      // the lower slot.
      for (const SlotScore& c : reference_search(stored, query, 4 * k, everything)) {
        if (expected_post.size() < k && admits(c.slot)) expected_post.push_back(c);
      }
      EXPECT_EQ(index.search_post_filter(query, k, admits), expected_post);
    }
  }
}

TEST(SparseIndexTest, PostFilterExaminesOnlyFourTimesK) {
  SparseIndex index;
  // Slots 0..9 score 10..1; only slot 9 (the weakest) passes the filter.
  for (std::uint32_t s = 0; s < 10; ++s) {
    index.insert(s, vec({{1, static_cast<float>(10 - s)}}));
  }
  const auto only_nine = [](std::uint32_t s) { return s == 9; };
  // With k = 2 only the best eight, slots 0 to 7, are examined and slot 9 is missed; k = 3 allows
  // twelve and reaches it.
  EXPECT_TRUE(index.search_post_filter(vec({{1, 1.0f}}), 2, only_nine).empty());
  EXPECT_EQ(slots_of(index.search_post_filter(vec({{1, 1.0f}}), 3, only_nine)),
            std::vector<std::uint32_t>{9});
  // Filtering while scoring finds slot 9 even with k = 1, since rejected slots take no place among
  // the results.
  EXPECT_EQ(slots_of(index.search_with_filter(vec({{1, 1.0f}}), 1, only_nine)),
            std::vector<std::uint32_t>{9});
  EXPECT_TRUE(index.search_post_filter(vec({{1, 1.0f}}), 0, only_nine).empty());
}

}  // namespace
}  // namespace ruvonex::vector::sparse::index::index_test
