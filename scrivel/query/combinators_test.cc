// The combinators against std::set under random advance, seek and
// seek_danger, and the worked cases of their contracts.
#include <array>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "scrivel/query/boolean_query/intersect_scorers.h"
#include "scrivel/query/disjunction.h"
#include "scrivel/query/docset_walk_testing.h"
#include "scrivel/query/empty_query.h"
#include "scrivel/query/exclude.h"
#include "scrivel/query/intersection.h"
#include "scrivel/query/reqopt_scorer.h"
#include "scrivel/query/union/buffered_union.h"
#include "scrivel/query/vec_scorer_testing.h"

namespace scrivel::query::combinators_test {
namespace {

using docset::SeekDangerResult;
using testing::drain;
using testing::vec_scorer;
using testing::VecScorer;

// Scores are multiples of 1/4 so sums are exact whatever the order of
// addition.
using testing::check_random_walk;
using testing::check_walks;
using testing::Model;
using testing::next_at_or_after;

// Keeps each document independently with the given probability, so a density of 0.02 over 20000
// documents gives about 400 of them. Scores run from 0.25 to 3.0. A score is drawn only for a kept
// document, so a change to the draws here changes all later models of the same seed.
Model random_model(std::mt19937& rng, DocId universe, double density) {
  Model m;
  std::bernoulli_distribution keep(density);
  std::uniform_int_distribution<int> quarter(1, 12);
  for (DocId d = 0; d < universe; ++d) {
    if (keep(rng)) m[d] = static_cast<Score>(quarter(rng)) / 4.0f;
  }
  return m;
}

// Builds a new scorer on each call, with documents and scores as parallel lists in the model's
// order.
ScorerPtr scorer_of(const Model& m) {
  std::vector<DocId> docs;
  std::vector<Score> scores;
  for (const auto& [d, s] : m) {
    docs.push_back(d);
    scores.push_back(s);
  }
  return vec_scorer(std::move(docs), std::move(scores));
}

// The expected conjunction, with the scores of all members added. The list must not be empty, as
// the first model drives the walk. {1: 0.5, 2: 1.0} with {2: 0.25} gives {2: 1.25}.
Model model_intersection(const std::vector<Model>& ms) {
  Model out;
  for (const auto& [d, s] : ms[0]) {
    Score sum = s;
    bool all = true;
    // Stops at the first model that lacks the document, before its end iterator could be read.
    for (std::size_t i = 1; i < ms.size() && all; ++i) {
      const auto it = ms[i].find(d);
      all = it != ms[i].end();
      if (all) sum += it->second;
    }
    if (all) out[d] = sum;
  }
  return out;
}

// Covers both unions and disjunctions: a document stays when at least minimum models hold it, and
// its score is the sum over those models. The lists {1, 2} and {2, 3} give {1, 2, 3} for a minimum
// of 1 and {2} for 2.
Model model_union(const std::vector<Model>& ms, std::size_t minimum = 1) {
  std::map<DocId, std::pair<std::size_t, Score>> counts;
  for (const Model& m : ms) {
    for (const auto& [d, s] : m) {
      // A document seen for the first time starts from a zero count and a zero score, because the
      // map value-initialises new entries.
      counts[d].first++;
      counts[d].second += s;
    }
  }
  Model out;
  for (const auto& [d, c] : counts) {
    if (c.first >= minimum) out[d] = c.second;
  }
  return out;
}

// Scores come from the first model alone, since an exclusion only removes documents. With no
// excluded models the result equals the input.
Model model_minus(const Model& a, const std::vector<Model>& excluded) {
  Model out;
  for (const auto& [d, s] : a) {
    bool hit = false;
    for (const Model& e : excluded) hit = hit || e.count(d) > 0;
    if (!hit) out[d] = s;
  }
  return out;
}

// Takes a factory rather than a scorer, because a walk moves its scorer forward and each check
// needs a fresh one. The generator is shared, so the three random walks differ from each other yet
// repeat from run to run. Pass scored as false when the combiner does not add up scores.
template <typename Make>
void check_combinator(Make&& make, const Model& m, std::mt19937& rng, bool scored, DocId universe) {
  check_walks(make, m);
  for (int walk = 0; walk < 3; ++walk) {
    ScorerPtr s = make();
    check_random_walk(*s, m, rng, scored, universe);
  }
}

std::vector<ScorerPtr> scorers_of(const std::vector<Model>& ms) {
  std::vector<ScorerPtr> out;
  for (const Model& m : ms) out.push_back(scorer_of(m));
  return out;
}

std::vector<Model> random_models(std::mt19937& rng, std::size_t n, DocId universe) {
  std::vector<Model> ms;
  for (std::size_t i = 0; i < n; ++i) {
    // Mixes very sparse and dense members in one query: over 20000 documents these densities give
    // about 40, 400, 6000 and 14000 documents.
    const double density = std::array{0.002, 0.02, 0.3, 0.7}[rng() % 4];
    ms.push_back(random_model(rng, universe, density));
  }
  return ms;
}

// The union takes a combiner factory, not a combiner. The default document count equals UNIVERSE.
template <typename C>
ScorerPtr make_union(std::vector<ScorerPtr> members, std::uint32_t num_docs = 20000) {
  return BufferedUnionScorer<ScorerPtr, C>::build(std::move(members), [] { return C(); }, num_docs);
}

constexpr DocId UNIVERSE = 20000;

TEST(Combinators, IntersectionMatchesTheSetIntersection) {
  std::mt19937 rng(11);
  for (int round = 0; round < 30; ++round) {
    // Cycles through 2, 3 and 4 members; with 2, the intersection has no members beyond its left
    // and right.
    const std::vector<Model> ms = random_models(rng, 2 + round % 3, UNIVERSE);
    // The members are not term scorers, so this exercises the intersection over owned pointers,
    // not the one that holds term scorers by value.
    check_combinator([&] { return intersect_scorers(scorers_of(ms), UNIVERSE); }, model_intersection(ms), rng, true,
                     UNIVERSE);
  }
}

TEST(Combinators, UnionMatchesTheSetUnion) {
  std::mt19937 rng(12);
  for (int round = 0; round < 30; ++round) {
    // Starts at one member, so a union of a single scorer is covered too.
    const std::vector<Model> ms = random_models(rng, 1 + round % 5, UNIVERSE);
    const Model expected = model_union(ms);
    check_combinator([&] { return make_union<SumCombiner>(scorers_of(ms)); }, expected, rng, true, UNIVERSE);
    // The same documents are expected without summed scores, hence the false.
    check_combinator([&] { return make_union<DoNothingCombiner>(scorers_of(ms)); }, expected, rng, false, UNIVERSE);
  }
}

TEST(Combinators, DisjunctionMatchesDocumentsWithTheMinimum) {
  std::mt19937 rng(13);
  for (int round = 0; round < 30; ++round) {
    const std::size_t n = 2 + round % 4;
    // Stays between 2 and n, so the minimum can always be reached. Round 0 has n = 2 and minimum
    // 2; round 6 has n = 4 and minimum 2 + 6 % 3 = 2.
    const std::size_t minimum = 2 + round % (n - 1);
    const std::vector<Model> ms = random_models(rng, n, UNIVERSE);
    check_combinator([&] { return std::make_unique<Disjunction<SumCombiner>>(scorers_of(ms), SumCombiner(), minimum); },
                     model_union(ms, minimum), rng, true, UNIVERSE);
  }
}

TEST(Combinators, ExcludeRemovesTheExcludedDocuments) {
  std::mt19937 rng(14);
  for (int round = 0; round < 30; ++round) {
    const std::vector<Model> ms = random_models(rng, 1 + round % 4, UNIVERSE);
    // Holds zero to three models. Zero gives an empty exclusion list, which must let every
    // document through.
    const std::vector<Model> excluded(ms.begin() + 1, ms.end());
    const Model expected = model_minus(ms[0], excluded);
    check_combinator(
        [&]() -> ScorerPtr {
          // One exclusion uses the single form and more use the list, the same choice that the
          // boolean weight makes.
          if (excluded.size() == 1) {
            return std::make_unique<Exclude<SingleExclusion<ScorerPtr>>>(scorer_of(ms[0]),
                                                                        SingleExclusion(scorer_of(excluded[0])));
          }
          return std::make_unique<Exclude<ExclusionList>>(scorer_of(ms[0]), ExclusionList(scorers_of(excluded)));
        },
        expected, rng, true, UNIVERSE);
    // A union as the one exclusion set, probed beyond its window.
    if (excluded.size() >= 2) {
      check_combinator(
          [&]() -> ScorerPtr {
            // Excluding the union removes the same documents as excluding each member, so the
            // expected model is unchanged. Its scores are not used, so the combiner does nothing.
            return std::make_unique<Exclude<SingleExclusion<ScorerPtr>>>(
                scorer_of(ms[0]), SingleExclusion(make_union<DoNothingCombiner>(scorers_of(excluded))));
          },
          expected, rng, true, UNIVERSE);
    }
  }
}

TEST(Combinators, RequiredOptionalWalksTheRequiredDocuments) {
  std::mt19937 rng(15);
  for (int round = 0; round < 30; ++round) {
    const std::vector<Model> ms = random_models(rng, 2, UNIVERSE);
    // The optional model never adds a document; it only raises the score of documents that the
    // required one already holds.
    Model expected = ms[0];
    for (auto& [d, s] : expected) {
      if (ms[1].count(d)) s += ms[1].at(d);
    }
    check_combinator(
        [&] { return std::make_unique<RequiredOptionalScorer<SumCombiner>>(scorer_of(ms[0]), scorer_of(ms[1])); },
        expected, rng, true, UNIVERSE);
  }
}

// Unions inside intersections and intersections inside unions: the outer
// combinator must walk only documents its members really contain.
TEST(Combinators, NestedCombinators) {
  std::mt19937 rng(16);
  for (int round = 0; round < 8; ++round) {
    const std::vector<Model> ms = random_models(rng, 5, UNIVERSE);
    // (m0 | m1) & m2
    const Model u01 = model_union({ms[0], ms[1]});
    // The scorers are created inside the lambda because the factory runs several times and each
    // result takes ownership of its members.
    check_combinator(
        [&] {
          std::vector<ScorerPtr> members;
          members.push_back(make_union<SumCombiner>(scorers_of({ms[0], ms[1]})));
          members.push_back(scorer_of(ms[2]));
          return intersect_scorers(std::move(members), UNIVERSE);
        },
        model_intersection({u01, ms[2]}), rng, true, UNIVERSE);
    // ((m0 & m1) | (m2 & m3)) & m4
    const Model i01 = model_intersection({ms[0], ms[1]});
    const Model i23 = model_intersection({ms[2], ms[3]});
    check_combinator(
        [&] {
          std::vector<ScorerPtr> inner;
          // Built with create so that the union's members are Intersection objects even when a
          // pair shares no document, where intersect_scorers would return an EmptyScorer. Such
          // pairs are common here: two models of density 0.002 share 0.08 documents on average.
          inner.push_back(std::make_unique<Intersection<ScorerPtr, ScorerPtr>>(
              Intersection<ScorerPtr, ScorerPtr>::create(scorers_of({ms[0], ms[1]}), UNIVERSE)));
          inner.push_back(std::make_unique<Intersection<ScorerPtr, ScorerPtr>>(
              Intersection<ScorerPtr, ScorerPtr>::create(scorers_of({ms[2], ms[3]}), UNIVERSE)));
          std::vector<ScorerPtr> outer;
          outer.push_back(make_union<SumCombiner>(std::move(inner)));
          outer.push_back(scorer_of(ms[4]));
          return intersect_scorers(std::move(outer), UNIVERSE);
        },
        model_intersection({model_union({i01, i23}), ms[4]}), rng, true, UNIVERSE);
    // (m0 & m1) - (m2 | m3)
    check_combinator(
        [&]() -> ScorerPtr {
          // The exclusion filters an intersection here, so both sides of the exclusion are
          // themselves combinators.
          return std::make_unique<Exclude<SingleExclusion<ScorerPtr>>>(
              intersect_scorers(scorers_of({ms[0], ms[1]}), UNIVERSE),
              SingleExclusion(make_union<DoNothingCombiner>(scorers_of({ms[2], ms[3]}))));
        },
        model_minus(i01, {ms[2], ms[3]}), rng, true, UNIVERSE);
  }
}

TEST(Intersection, WorkedCases) {
  EXPECT_EQ(intersect_scorers({}, 10)->doc(), END_OF_DOCS);
  ScorerPtr one = vec_scorer({3});
  // Taken before the move, to show that a single member comes back as the same object and not in a
  // wrapper.
  Scorer* raw = one.get();
  std::vector<ScorerPtr> single;
  single.push_back(std::move(one));
  EXPECT_EQ(intersect_scorers(std::move(single), 10).get(), raw);
  std::vector<ScorerPtr> disjoint;
  disjoint.push_back(vec_scorer({1, 3}));
  disjoint.push_back(vec_scorer({2, 4}));
  // Checks the type, not just the end position: members without a common document are replaced by
  // an EmptyScorer. The temporary scorer lives until the end of this statement, so the pointer is
  // valid for the test.
  EXPECT_NE(scorer_as<EmptyScorer>(intersect_scorers(std::move(disjoint), 10).get()), nullptr);

  std::vector<ScorerPtr> pair;
  pair.push_back(vec_scorer({1, 5, 9}, {1.0f, 2.0f, 3.0f}));
  pair.push_back(vec_scorer({5, 9, 12}, {0.5f, 0.25f, 4.0f}));
  ScorerPtr both = intersect_scorers(std::move(pair), 100);
  // The new intersection already stands on its first common document, with no advance needed. Its
  // score there is 2.0 + 0.5.
  EXPECT_EQ(both->doc(), 5u);
  EXPECT_EQ(both->score(), 2.5f);
  EXPECT_EQ(both->advance(), 9u);
  EXPECT_EQ(both->advance(), END_OF_DOCS);

  // Members of costs 30, 10, 20: left 10, right 20, others [30]; equal costs
  // keep their order.
  std::vector<ScorerPtr> costed;
  // All three share document 1; without a common document the result would be an EmptyScorer and
  // the cast below would give null.
  costed.push_back(std::make_unique<VecScorer>(std::vector<DocId>{1}, std::vector<Score>{}, 30));
  costed.push_back(std::make_unique<VecScorer>(std::vector<DocId>{1}, std::vector<Score>{}, 10));
  costed.push_back(std::make_unique<VecScorer>(std::vector<DocId>{1}, std::vector<Score>{}, 20));
  ScorerPtr c = intersect_scorers(std::move(costed), 100);
  auto* in = scorer_as<Intersection<ScorerPtr, ScorerPtr>>(c.get());
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->left()->cost(), 10u);
  EXPECT_EQ(in->right()->cost(), 20u);
  ASSERT_EQ(in->others().size(), 1u);
  EXPECT_EQ(in->others()[0]->cost(), 30u);

  const std::uint32_t hints[] = {1000, 500};
  // Independent sets would share 1000 × 500 / 10000 = 50 documents; the expected estimate lies
  // somewhat above that.
  EXPECT_EQ(size_hint::estimate_intersection(hints, 10000), 60u);
  // A document count of zero must give zero rather than a division by zero.
  EXPECT_EQ(size_hint::estimate_intersection(hints, 0), 0u);
}

TEST(Exclude, WorkedCases) {
  Exclude<SingleExclusion<ScorerPtr>> e(vec_scorer({1, 2, 3, 4}), SingleExclusion(vec_scorer({2, 3})));
  EXPECT_EQ(e.doc(), 1u);
  // Documents 2 and 3 are both excluded, so seek has to continue to 4 after landing on its target.
  EXPECT_EQ(e.seek(2), 4u);
  EXPECT_EQ(e.advance(), END_OF_DOCS);
  Exclude<SingleExclusion<ScorerPtr>> all_gone(vec_scorer({2, 3}), SingleExclusion(vec_scorer({1, 2, 3})));
  // Exclusion is applied at construction too, so the scorer is at its end before any call moves
  // it.
  EXPECT_EQ(all_gone.doc(), END_OF_DOCS);
  Exclude<ExclusionList> none(vec_scorer({2, 3}), ExclusionList({}));
  EXPECT_EQ(none.doc(), 2u);
  EXPECT_EQ(none.cost(), 2u);  // the size hint, not the underlying cost
}

TEST(RequiredOptional, WorkedCases) {
  // Counts how often the optional scorer is moved.
  class CountingScorer final : public Scorer {
   public:
    explicit CountingScorer(int* moves) : inner_({4}, {0.5f}), moves_(moves) {}
    // Counts before forwarding, so a call that finds nothing new is counted as well.
    DocId advance() override { return ++*moves_, inner_.advance(); }
    DocId seek(DocId t) override { return ++*moves_, inner_.seek(t); }
    DocId doc() const override { return inner_.doc(); }
    std::uint32_t size_hint() const override { return 1; }
    Score score() override { return inner_.score(); }

   private:
    VecScorer inner_;
    int* moves_;
  };
  int moves = 0;
  RequiredOptionalScorer<SumCombiner> s(vec_scorer({2, 4}, {1.0f, 1.0f}), std::make_unique<CountingScorer>(&moves));
  // The optional scorer's first document is 4, so document 2 keeps the required score alone.
  EXPECT_EQ(s.score(), 1.0f);
  EXPECT_EQ(s.advance(), 4u);
  EXPECT_EQ(s.score(), 1.5f);
  // A second score() on the same document must give the same value without moving the optional
  // scorer again.
  const int after_first = moves;
  EXPECT_EQ(s.score(), 1.5f);
  EXPECT_EQ(moves, after_first);
  RequiredOptionalScorer<DoNothingCombiner> plain(vec_scorer({2, 4}), vec_scorer({4}, {0.5f}));
  EXPECT_EQ(plain.score(), 1.0f);
  plain.advance();
  // Document 4 is in both scorers, yet the optional 0.5 is not added, because this combiner
  // ignores its updates.
  EXPECT_EQ(plain.score(), 1.0f);
}

// Every document scores 1.0, so the summed score of a union or disjunction is the number of
// members that hold the document.
std::vector<ScorerPtr> members(std::initializer_list<std::vector<DocId>> lists) {
  std::vector<ScorerPtr> out;
  for (const std::vector<DocId>& l : lists) out.push_back(vec_scorer(l, std::vector<Score>(l.size(), 1.0f)));
  return out;
}

// The end is exclusive: range(0, 7) has seven documents, 0 to 6.
std::vector<DocId> range(DocId from, DocId to, DocId step = 1) {
  std::vector<DocId> v;
  for (DocId d = from; d < to; d += step) v.push_back(d);
  return v;
}

TEST(BufferedUnion, WorkedCases) {
  EXPECT_EQ(make_union<SumCombiner>({})->doc(), END_OF_DOCS);
  // Members that are already at their end must not leave the union on a document.
  EXPECT_EQ(make_union<SumCombiner>(members({{}, {}}))->doc(), END_OF_DOCS);

  ScorerPtr u = make_union<SumCombiner>(members({{1, 3}, {2, 3}}));
  std::vector<std::pair<DocId, Score>> walk;
  for (DocId d = u->doc(); d != END_OF_DOCS; d = u->advance()) walk.emplace_back(d, u->score());
  // Document 3 is in both lists, so it appears once with a score of 2.0.
  EXPECT_EQ(walk, (std::vector<std::pair<DocId, Score>>{{1, 1.0f}, {2, 1.0f}, {3, 2.0f}}));

  ScorerPtr far = make_union<SumCombiner>(members({{0}, {5000}}));
  // The long gap between the two documents must be skipped without reporting anything in it.
  EXPECT_EQ(drain(*far), (std::vector<DocId>{0, 5000}));

  // seek inside the window, then beyond it.
  ScorerPtr s = make_union<SumCombiner>(members({range(10, 20000, 7), range(10, 20000, 5)}));
  EXPECT_EQ(s->seek(4000), 4000u);  // 4000 = 10 + 5 × 798 = 10 + 7 × 570
  EXPECT_EQ(s->score(), 2.0f);
  EXPECT_EQ(s->seek(10000), 10000u);
  // The next multiples are 10 + 7 × 1429 = 10013 and 10 + 5 × 2001 = 10015, so only the first list
  // holds the result and the score is 1.0.
  EXPECT_EQ(s->seek(10011), 10013u);
  EXPECT_EQ(s->score(), 1.0f);

  // seek_danger beyond the window that no member contains leaves the union
  // where it stood.
  ScorerPtr probe = make_union<SumCombiner>(members({{1, 9000}, {2, 9005}}));
  // The members' next documents are 9000 and 9005, and the smaller is the bound. The doc() check
  // that follows shows that the union did not move.
  EXPECT_EQ(probe->seek_danger(8000), SeekDangerResult::lower_bound(9000));
  EXPECT_EQ(probe->doc(), 1u);
  EXPECT_EQ(probe->seek_danger(9005), SeekDangerResult::found());
  // Only the second list holds 9005, so the score also shows that nothing was left over from the
  // failed probe.
  EXPECT_EQ(probe->score(), 1.0f);

  ScorerPtr hundred = make_union<SumCombiner>(members({range(0, 100, 2), range(1, 100, 2)}));
  std::array<DocId, docset::DOC_BUFFER_LEN> buffer{};
  // 100 documents come out as 64 and then 36, and a call after the end writes none.
  EXPECT_EQ(hundred->fill_buffer(buffer), 64u);
  EXPECT_EQ(hundred->fill_buffer(buffer), 36u);
  EXPECT_EQ(hundred->fill_buffer(buffer), 0u);

  // The even and odd lists do not overlap, so the count is 2500 + 2500.
  EXPECT_EQ(make_union<SumCombiner>(members({range(0, 5000, 2), range(1, 5000, 2)}))->count_including_deleted(), 5000u);

  const std::uint32_t hints[] = {100, 100};
  // Full overlap would give 100 documents and independent sets 1000 × (1 − 0.9 × 0.9) = 190; the
  // expected estimate lies between them.
  EXPECT_EQ(size_hint::estimate_union(hints, 1000), 154u);
  EXPECT_EQ(size_hint::estimate_union(hints, 0), 0u);
}

TEST(Disjunction, WorkedCases) {
  struct Case {
    std::size_t minimum;
    std::vector<DocId> walk;
  };
  // Documents 1, 2 and 3 are held by one, two and three members. A minimum of 4 is more than there
  // are members, so the walk must be empty from the start.
  for (const Case& c : {Case{2, {2, 3}}, Case{3, {3}}, Case{4, {}}}) {
    Disjunction<SumCombiner> d(members({{1, 2, 3}, {2, 3}, {3}}), SumCombiner(), c.minimum);
    EXPECT_EQ(drain(d), c.walk) << "minimum " << c.minimum;
  }
  Disjunction<SumCombiner> scored(members({{1, 2, 3}, {2, 3}, {3}}), SumCombiner(), 2);
  // Construction lands on document 2, skipping 1, which has only one match. Document 3 then scores
  // 3.0 from all three members.
  EXPECT_EQ(scored.score(), 2.0f);
  scored.advance();
  EXPECT_EQ(scored.score(), 3.0f);
  std::vector<ScorerPtr> hinted;
  hinted.push_back(vec_scorer(range(0, 7)));
  hinted.push_back(vec_scorer(range(0, 3)));
  hinted.push_back(vec_scorer(range(0, 5)));
  // The hint is the largest of the members' 7, 3 and 5.
  EXPECT_EQ(Disjunction<SumCombiner>(std::move(hinted), SumCombiner(), 2).size_hint(), 7u);
}

TEST(ScoreCombiners, SumAndDoNothing) {
  VecScorer a({1}, {1.5f});
  VecScorer b({1}, {2.0f});
  SumCombiner sum;
  EXPECT_EQ(sum.score(), 0.0f);
  // Both scorers already stand on document 1, so update can read their scores.
  sum.update(a);
  sum.update(b);
  EXPECT_EQ(sum.score(), 3.5f);
  sum.clear();
  EXPECT_EQ(sum.score(), 0.0f);
  DoNothingCombiner none;
  none.update(a);
  // The score is a constant 1.0, not the 1.5 of the scorer passed to update.
  EXPECT_EQ(none.score(), 1.0f);
}

}  // namespace
}  // namespace scrivel::query::combinators_test
