// Test helpers: drive a doc set or scorer against a model of the documents
// it should hand out (with their scores), through random advance, seek and
// seek_danger sequences and through whole walks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <vector>

#include "scrivel/query/scorer.h"
#include "scrivel/query/weight.h"
#include "scrivel/query/vec_scorer_testing.h"

namespace scrivel::query::testing {

// Documents with their expected scores.
using Model = std::map<DocId, Score>;

inline DocId next_at_or_after(const Model& m, DocId t) {
  const auto it = m.lower_bound(t);
  return it == m.end() ? END_OF_DOCS : it->first;
}

// Drives the scorer with a random sequence of operations that respects the
// seek_danger contract and checks every answer against the model. With
// scored, also checks the score wherever the scorer stands on a document.
inline void check_random_walk(Scorer& s, const Model& m, std::mt19937& rng, bool scored, DocId universe) {
  DocId cur = next_at_or_after(m, 0);
  ASSERT_EQ(s.doc(), cur);
  bool valid = true;  // false after a lower-bound answer, until the next seek
  DocId last_target = 0;
  std::uniform_int_distribution<int> op(0, 9);
  for (int step = 0; step < 400 && cur != END_OF_DOCS; ++step) {
    const int o = op(rng);
    if (valid && scored && cur != END_OF_DOCS) {
      ASSERT_EQ(s.score(), m.at(cur)) << "doc " << cur;
    }
    const DocId from = valid ? std::max(cur, last_target) : last_target;
    const DocId jump = std::uniform_int_distribution<DocId>(0, o % 2 ? 8 : 6000)(rng);
    const DocId target = std::min<DocId>(from + jump, universe + 10);
    if (o < 4 && valid) {
      cur = next_at_or_after(m, cur + 1);
      ASSERT_EQ(s.advance(), cur);
    } else if (o < 6) {
      cur = next_at_or_after(m, target);
      ASSERT_EQ(s.seek(target), cur) << "seek " << target;
      ASSERT_EQ(s.doc(), cur);
      last_target = target;
      valid = true;
    } else {
      const docset::SeekDangerResult r = s.seek_danger(target);
      last_target = target;
      const DocId next = next_at_or_after(m, target);
      if (next == target) {
        ASSERT_TRUE(r.is_found()) << "seek_danger " << target;
        ASSERT_EQ(s.doc(), target);
        cur = target;
        valid = true;
      } else {
        ASSERT_FALSE(r.is_found()) << "seek_danger " << target;
        ASSERT_GT(r.bound, target);
        ASSERT_LE(r.bound, next) << "seek_danger " << target;
        valid = false;
        // Leave the lower-bound state through a seek now and then.
        if (op(rng) < 5) {
          const DocId t2 = std::min<DocId>(target + (op(rng) < 5 ? 0 : 3), universe + 10);
          cur = next_at_or_after(m, t2);
          ASSERT_EQ(s.seek(t2), cur) << "seek after lower bound " << t2;
          last_target = t2;
          valid = true;
        }
      }
    }
  }
}

// Whole-walk checks: advance from the start, fill_buffer batches, and
// count_including_deleted.
template <typename Make>
void check_walks(Make&& make, const Model& m) {
  std::vector<DocId> expected;
  for (const auto& [d, s] : m) expected.push_back(d);
  {
    ScorerPtr s = make();
    ASSERT_EQ(drain(*s), expected);
  }
  {
    ScorerPtr s = make();
    std::vector<DocId> got;
    std::array<DocId, docset::DOC_BUFFER_LEN> buffer{};
    std::size_t n;
    do {
      n = s->fill_buffer(buffer);
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    } while (n == docset::DOC_BUFFER_LEN);
    ASSERT_EQ(got, expected);
  }
  {
    ScorerPtr s = make();
    ASSERT_EQ(s->count_including_deleted(), expected.size());
  }
}

// The scorers of `weight` over `segment` against the model: whole walks and
// a few random walks, scores included.
inline void check_weight_scorers(const Weight& weight, const SegmentReader& segment, Score boost, const Model& m,
                                 std::mt19937& rng, DocId universe) {
  check_walks([&] { return weight.scorer(segment, boost); }, m);
  for (int walk = 0; walk < 2; ++walk) {
    ScorerPtr s = weight.scorer(segment, boost);
    check_random_walk(*s, m, rng, true, universe);
  }
}

}  // namespace scrivel::query::testing
