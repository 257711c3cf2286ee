/*
 * Checks boolean queries from clause list to collected results, using terms whose documents and
 * scores are given outright. A table of worked cases pins the type of scorer that comes out and
 * runs each weight through its scoring, unscored, counting and pruning paths against one expected
 * list. A randomized test builds query trees, evaluates them document by document in Node::eval,
 * and compares that reference with top-k collection over three segments. The fake terms find their
 * postings by the segment's max_doc, so segments used together need distinct sizes.
 */
#include "scrivel/query/boolean_query/boolean_query.h"

#include <algorithm>
#include <limits>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "scrivel/collector/top_docs.h"
#include "scrivel/query/boolean_query/fake_term_scorer_testing.h"
#include "scrivel/query/vec_scorer_testing.h"
#include "scrivel/schema/schema.h"
#include "scrivel/schema/term.h"

namespace scrivel::query::boolean_query_test {
namespace {

using testing::RamSearcher;
using testing::RamSegment;
using testing::FakeTermScorer;

// Postings of one term: per segment (told apart by max_doc), document → score.
using Postings = std::map<DocId, std::map<DocId, Score>>;

// Serves fixed postings as a term's weight; the segment's max_doc is the only key to them, and no
// statistics are read.
class FakeTermWeight final : public Weight {
 public:
  explicit FakeTermWeight(Postings postings) : postings_(std::move(postings)) {}
  // An absent term gives the match-nothing scorer, as the term weight does.
  ScorerPtr scorer(const SegmentReader& segment, Score boost) const override {
    const auto it = postings_.find(segment.max_doc());
    // A segment without an entry and one with an empty entry are treated alike, so a term given no
    // documents counts as absent.
    if (it == postings_.end() || it->second.empty()) return std::make_unique<EmptyScorer>();
    std::vector<DocId> docs;
    std::vector<Score> scores;
    for (const auto& [d, s] : it->second) {
      docs.push_back(d);
      scores.push_back(s * boost);
    }
    return std::make_unique<FakeTermScorer>(docs, scores);
  }
  // Throws for a document outside the postings; otherwise the value is the stored score, with no
  // boost applied.
  Explanation explain(const SegmentReader& segment, DocId doc) const override {
    const auto it = postings_.find(segment.max_doc());
    if (it == postings_.end() || !it->second.count(doc)) throw does_not_match(doc);
    return Explanation("term", it->second.at(doc));
  }

 private:
  Postings postings_;
};

// The scoring setting is ignored in weight, so the stored scores come out whether scoring is
// enabled or not.
class FakeTermQuery final : public Query {
 public:
  FakeTermQuery(std::string text, Postings postings) : text_(std::move(text)), postings_(std::move(postings)) {}
  QueryPtr box_clone() const override { return std::make_unique<FakeTermQuery>(text_, postings_); }
  std::string debug_text() const override { return "Term(" + text_ + ")"; }
  WeightPtr weight(const EnableScoring&) const override { return std::make_unique<FakeTermWeight>(postings_); }
  void query_terms(const TermVisitor& visitor) const override {
    visitor(schema::Term::from_field_text(schema::Field(0), text_), false);
  }

 private:
  std::string text_;
  Postings postings_;
};

// Zero statistics are enough, since the fake terms carry ready-made scores.
class NoStats final : public Bm25StatisticsProvider {
  std::uint64_t total_num_tokens(schema::Field) const override { return 0; }
  std::uint64_t total_num_docs() const override { return 0; }
  std::uint64_t doc_freq(const schema::Term&) const override { return 0; }
};

const schema::Schema& empty_schema() {
  static const schema::Schema schema = schema::SchemaBuilder().build();
  return schema;
}

// Both the size of the single segment and the key under which term() files its postings; a segment
// of another size would find none of them.
constexpr DocId MAX_DOC = 20;

QueryPtr term(const std::string& name, std::map<DocId, Score> docs) {
  return std::make_unique<FakeTermQuery>(name, Postings{{MAX_DOC, std::move(docs)}});
}

using Built = std::vector<BooleanQuery::Clause>;

// Starts from doc() and not advance(), because a new scorer already stands on its first document.
// The scorer is used up afterwards.
std::vector<std::pair<DocId, Score>> walk(Scorer& s) {
  std::vector<std::pair<DocId, Score>> out;
  for (DocId d = s.doc(); d != END_OF_DOCS; d = s.advance()) out.emplace_back(d, s.score());
  return out;
}

TEST(BooleanQuery, MinimumFromTheClauses) {
  const auto minimum = [](std::vector<Occur> occurs) {
    Built list;
    for (const Occur o : occurs) list.emplace_back(o, term("x", {}));
    return BooleanQuery::create(std::move(list)).minimum_number_should_match();
  };
  EXPECT_EQ(minimum({Occur::Should, Occur::Should}), 1u);
  EXPECT_EQ(minimum({Occur::Should, Occur::MustNot}), 0u);
  EXPECT_EQ(minimum({Occur::Must, Occur::Should}), 0u);
  EXPECT_EQ(minimum({}), 0u);
}

// The worked assemblies: which scorer comes out, and what it walks.
TEST(BooleanQuery, Assemblies) {
  // All scores are multiples of a quarter, whose sums are exact in float, so results can be
  // compared for equality. Document 3 is in all three lists: the two-of-three case gives it 2 +
  // 0.25 + 4 = 6.25.
  const std::map<DocId, Score> t1 = {{1, 1.0f}, {3, 2.0f}, {5, 0.5f}};
  const std::map<DocId, Score> t2 = {{3, 0.25f}, {4, 1.0f}};
  const std::map<DocId, Score> t3 = {{3, 4.0f}, {5, 4.0f}, {7, 4.0f}};
  using S = Occur;
  struct Case {
    const char* name;
    std::vector<std::pair<Occur, int>> spec;  // term index; -1 match-all, -2 absent term
    std::uint64_t minimum;
    bool (*kind)(Scorer*);
    std::vector<std::pair<DocId, Score>> expected;
  };
  // The null pointer argument only carries the type T. The inner lambda captures nothing, so the
  // plus turns it into a plain function pointer that fits Case::kind.
  const auto is = []<typename T>(T*) { return +[](Scorer* s) { return scorer_as<T>(s) != nullptr; }; };
  const auto any = +[](Scorer*) { return true; };
  using Union = BufferedUnionScorer<ScorerPtr, SumCombiner>;
  using Inter = Intersection<ScorerPtr, ScorerPtr>;
  std::vector<std::pair<DocId, Score>> every;
  for (DocId d = 0; d < MAX_DOC; ++d) every.emplace_back(d, 1.0f);
  auto all_but = [&](std::vector<DocId> gone) {
    std::vector<std::pair<DocId, Score>> out;
    for (const auto& e : every) {
      if (std::find(gone.begin(), gone.end(), e.first) == gone.end()) out.push_back(e);
    }
    return out;
  };
  // A union of match-all and t1 adds 1 to each t1 score: document 3 gets 1 + 2 = 3, while document
  // 0 stays at 1.
  auto all_plus_t1 = every;
  for (auto& [d, s] : all_plus_t1) {
    if (t1.count(d)) s += t1.at(d);
  }
  const std::vector<Case> cases = {
      {"Should t1, Should t2", {{S::Should, 0}, {S::Should, 1}}, 1, is((Union*)nullptr),
       {{1, 1.0f}, {3, 2.25f}, {4, 1.0f}, {5, 0.5f}}},
      {"Must t1, Should t2", {{S::Must, 0}, {S::Should, 1}}, 0, is((RequiredOptionalScorer<SumCombiner>*)nullptr),
       {{1, 1.0f}, {3, 2.25f}, {5, 0.5f}}},
      {"Should t1, MustNot t2", {{S::Should, 0}, {S::MustNot, 1}}, 0,
       is((Exclude<SingleExclusion<ScorerPtr>>*)nullptr), {{1, 1.0f}, {5, 0.5f}}},
      {"Must t1, Must t3, MustNot t2", {{S::Must, 0}, {S::Must, 2}, {S::MustNot, 1}}, 0,
       is((Exclude<SingleExclusion<ScorerPtr>>*)nullptr), {{5, 4.5f}}},
      {"Should t1, t2, t3 (2)", {{S::Should, 0}, {S::Should, 1}, {S::Should, 2}}, 2,
       is((Disjunction<SumCombiner>*)nullptr), {{3, 6.25f}, {5, 4.5f}}},
      {"Should t1, t2 (2)", {{S::Should, 0}, {S::Should, 1}}, 2, is((Inter*)nullptr), {{3, 2.25f}}},
      {"Should a1, Should t1", {{S::Should, -1}, {S::Should, 0}}, 1, is((Union*)nullptr), all_plus_t1},
      {"Must a1, MustNot t1", {{S::Must, -1}, {S::MustNot, 0}}, 0, any, all_but({1, 3, 5})},
      {"MustNot t1, MustNot t2", {{S::MustNot, 0}, {S::MustNot, 1}}, 0, is((Exclude<ExclusionList>*)nullptr), {}},
      {"no clause", {}, 0, is((EmptyScorer*)nullptr), {}},
      {"single MustNot", {{S::MustNot, 0}}, 0, is((EmptyScorer*)nullptr), {}},
      {"single Should", {{S::Should, 0}}, 1, is((FakeTermScorer*)nullptr), {{1, 1.0f}, {3, 2.0f}, {5, 0.5f}}},
      {"Must absent", {{S::Must, -2}, {S::Should, 0}, {S::Should, 1}}, 0, is((EmptyScorer*)nullptr), {}},
      {"Should absent ignored", {{S::Should, 0}, {S::Should, -2}}, 1, any, {{1, 1.0f}, {3, 2.0f}, {5, 0.5f}}},
      {"minimum 3 over two", {{S::Should, 0}, {S::Should, 1}}, 3, is((EmptyScorer*)nullptr), {}},
      {"minimum 2 over a1 and t1", {{S::Should, -1}, {S::Should, 0}}, 2, any, {{1, 1.0f}, {3, 2.0f}, {5, 0.5f}}},
  };
  const std::vector<std::map<DocId, Score>> terms = {t1, t2, t3};
  const RamSegment segment(MAX_DOC);
  for (const Case& c : cases) {
    Built list;
    for (const auto& [occur, index] : c.spec) {
      if (index == -1) {
        list.emplace_back(occur, std::make_unique<AllQuery>());
      } else {
        list.emplace_back(occur, term("t", index == -2 ? std::map<DocId, Score>{} : terms[index]));
      }
    }
    // The minimum is set directly, since create gives only 0 or 1 and some cases need 2 or 3.
    const BooleanQuery q = BooleanQuery::with_minimum_required_clauses(std::move(list), c.minimum);
    const NoStats stats;
    const RamSearcher searcher({segment});
    const WeightPtr w = q.weight(EnableScoring::enabled_from_statistics_provider(stats, searcher, empty_schema()));
    ScorerPtr s = w->scorer(segment, 1.0f);
    EXPECT_TRUE(c.kind(s.get())) << c.name;
    EXPECT_EQ(walk(*s), c.expected) << c.name;

    std::vector<std::pair<DocId, Score>> each;
    w->for_each(segment, [&](DocId d, Score x) { each.emplace_back(d, x); });
    EXPECT_EQ(each, c.expected) << c.name << " for_each";
    std::vector<DocId> docs;
    // Documents arrive in batches here, so each span is appended before the total is checked.
    w->for_each_no_score(segment, [&](std::span<const DocId> ids) { docs.insert(docs.end(), ids.begin(), ids.end()); });
    EXPECT_EQ(docs.size(), c.expected.size()) << c.name << " for_each_no_score";
    EXPECT_EQ(w->count(segment), c.expected.size()) << c.name;
    std::vector<std::pair<DocId, Score>> pruned;
    // The lowest float, both as start and as returned threshold, prunes none of these scores, so
    // this path too must deliver every match in order.
    w->for_each_pruning(std::numeric_limits<float>::lowest(), segment,
                        [&](DocId d, Score x) { return pruned.emplace_back(d, x), std::numeric_limits<float>::lowest(); });
    EXPECT_EQ(pruned, c.expected) << c.name << " for_each_pruning";
    // Without scoring the same documents match.
    const WeightPtr plain = q.weight(EnableScoring::disabled_from_schema(empty_schema()));
    EXPECT_EQ(plain->count(segment), c.expected.size()) << c.name << " unscored";
  }
}

// With threshold 1.5, document 1 scores 1 and document 9 scores 0.5, so both stay out; only
// document 2 with 3 + 1 = 4 is delivered.
TEST(BooleanQuery, TermUnionGoesToBlockWandUnderPruning) {
  Built list;
  list.emplace_back(Occur::Should, term("a", {{1, 1.0f}, {2, 3.0f}}));
  list.emplace_back(Occur::Should, term("b", {{2, 1.0f}, {9, 0.5f}}));
  const BooleanQuery q = BooleanQuery::create(std::move(list));
  const WeightPtr w = q.weight(EnableScoring::disabled_from_schema(empty_schema()));
  auto& bw = dynamic_cast<BooleanWeight<SumCombiner>&>(*w);
  const RamSegment segment(MAX_DOC);
  EXPECT_TRUE(bw.complex_scorer(segment, 1.0f, std::function<SumCombiner()>([] { return SumCombiner(); }))
                  .is_term_union());
  std::vector<std::pair<DocId, Score>> got;
  // The callback returns the same 1.5, so the threshold stays fixed. Scoring is disabled for this
  // weight, yet pruning still delivers the summed score.
  w->for_each_pruning(1.5f, segment, [&](DocId d, Score s) { return got.emplace_back(d, s), 1.5f; });
  EXPECT_EQ(got, (std::vector<std::pair<DocId, Score>>{{2, 4.0f}}));
}

TEST(BooleanQuery, ExplainAndQueryTerms) {
  Built list;
  list.emplace_back(Occur::Should, term("t1", {{1, 1.0f}, {3, 2.0f}}));
  list.emplace_back(Occur::Should, term("t2", {{3, 0.5f}}));
  list.emplace_back(Occur::MustNot, term("t3", {{7, 1.0f}}));
  const BooleanQuery q = BooleanQuery::create(std::move(list));
  const RamSegment segment(MAX_DOC);
  const RamSearcher searcher({segment});
  const NoStats stats;
  const WeightPtr w = q.weight(EnableScoring::enabled_from_statistics_provider(stats, searcher, empty_schema()));
  // Document 3 matches both Should terms: 2 + 0.5 = 2.5, with one detail for each.
  const Explanation e = w->explain(segment, 3);
  EXPECT_EQ(e.description(), "BooleanClause. sum of ...");
  EXPECT_FLOAT_EQ(e.value(), 2.5f);
  EXPECT_EQ(e.details()->size(), 2u);
  EXPECT_EQ(w->explain(segment, 1).details()->size(), 1u);
  // Document 7 is only in the MustNot term, so there is no match to explain and the call throws.
  EXPECT_THROW(w->explain(segment, 7), error::ScrivelError);
  const Explanation plain = q.weight(EnableScoring::disabled_from_schema(empty_schema()))->explain(segment, 1);
  EXPECT_EQ(plain.description(), "BooleanQuery with no scoring");
  EXPECT_EQ(plain.value(), 1.0f);

  int seen = 0;  // MustNot clauses included
  q.query_terms([&](const schema::Term&, bool) { ++seen; });
  EXPECT_EQ(seen, 3);
  // The text covers the clauses and the minimum, so equal texts show that the copy kept both.
  EXPECT_EQ(q.box_clone()->debug_text(), q.debug_text());
}

// A random query tree, evaluated per document by the rules of the boolean
// query, against top-k collection through the pruning loops over several
// segments with deletes.
struct Clause;

// A leaf holds postings and no children; an inner node holds clauses and a minimum. build hands
// the tree to the query classes, while eval applies the matching rules directly, which gives two
// independent answers to compare.
struct Node {
  // Leaf when children is empty: its postings per segment.
  Postings postings;
  // Clause is still incomplete here. std::vector allows that in a member declaration, so the two
  // structs can nest without pointers.
  std::vector<Clause> children;
  std::uint64_t minimum = 0;

  QueryPtr build() const;

  // Whether the document matches, and its score.
  std::optional<Score> eval(DocId segment_key, DocId d) const;
};

struct Clause {
  Occur occur;
  Node node;
};

// Defined apart from the struct: its children hold Nodes, complete only now.
QueryPtr Node::build() const {
  if (children.empty()) return std::make_unique<FakeTermQuery>("t", postings);
  Built list;
  for (const auto& [o, c] : children) list.emplace_back(o, c.build());
  return std::make_unique<BooleanQuery>(BooleanQuery::with_minimum_required_clauses(std::move(list), minimum));
}

// Adds the scores of the matching Must and Should children, or returns nothing when the document
// does not match. With three Should children of which two match with 1.5 and 0.5, minimum 2 gives
// 2.0 and minimum 3 gives no match.
std::optional<Score> Node::eval(DocId segment_key, DocId d) const {
  if (children.empty()) {
    const auto it = postings.find(segment_key);
    if (it == postings.end() || !it->second.count(d)) return std::nullopt;
    return it->second.at(d);
  }
  if (children.size() == 1) {
    if (children[0].occur == Occur::MustNot) return std::nullopt;
    return children[0].node.eval(segment_key, d);
  }
  Score sum = 0.0f;
  std::size_t must = 0, should = 0, should_hits = 0;
  // The loop may stop at the first Must miss or MustNot hit, because either settles the outcome
  // whatever the other clauses do.
  for (const auto& [o, c] : children) {
    const std::optional<Score> r = c.eval(segment_key, d);
    if (o == Occur::MustNot) {
      if (r) return std::nullopt;
    } else if (o == Occur::Must) {
      ++must;
      if (!r) return std::nullopt;
      sum += *r;
    } else {
      ++should;
      if (r) ++should_hits, sum += *r;
    }
  }
  if (should_hits < minimum) return std::nullopt;
  // Even with minimum 0, a document needs at least one Should hit when there is no Must clause.
  // Clauses that only exclude therefore match nothing.
  if (must == 0 && should_hits == 0) return std::nullopt;
  return sum;
}

// Depth 0 forces a leaf, and about a third of the nodes above become leaves early, so the
// recursion ends. The order of the rng calls shapes the tree, so changing it changes the later
// rounds for the same seed.
Node random_node(std::mt19937& rng, const std::vector<DocId>& segment_keys, int depth) {
  Node n;
  if (depth == 0 || rng() % 3 == 0) {
    // Density 0 leaves the postings empty in each segment, which covers absent terms.
    const double density = std::array{0.0, 0.02, 0.1, 0.4}[rng() % 4];
    std::bernoulli_distribution keep(density);
    for (const DocId key : segment_keys) {
      auto& docs = n.postings[key];
      for (DocId d = 0; d < key; ++d) {
        // Quarters from 0.25 to 3 add up exactly in float, so the sum does not depend on the order
        // in which scorers are combined.
        if (keep(rng)) docs[d] = static_cast<Score>(1 + rng() % 12) / 4.0f;
      }
    }
    return n;
  }
  const std::size_t k = 2 + rng() % 5;
  std::size_t shoulds = 0;
  for (std::size_t i = 0; i < k; ++i) {
    const int r = static_cast<int>(rng() % 10);
    const Occur o = r < 6 ? Occur::Should : r < 8 ? Occur::Must : Occur::MustNot;
    shoulds += o == Occur::Should;
    n.children.push_back(Clause{o, random_node(rng, segment_keys, depth - 1)});
  }
  const bool all_should = shoulds == k;
  // About a quarter of the nodes draw a minimum from 0 to shoulds + 1. The top value asks for more
  // hits than there are Should clauses, so nothing can match; the other nodes use the minimum that
  // create would give.
  n.minimum = rng() % 4 == 0 ? rng() % (shoulds + 2) : (all_should ? 1 : 0);
  return n;
}

TEST(BooleanQuery, PrunedTopKEqualsExhaustiveReference) {
  std::mt19937 rng(31);
  for (int round = 0; round < 80; ++round) {
    // Segments told apart by max_doc; every segment has some deletes.
    const std::vector<DocId> keys = {300, 1500 + static_cast<DocId>(rng() % 50), 5000};
    std::vector<RamSegment> segments;
    std::vector<std::vector<DocId>> deleted(keys.size());
    for (std::size_t s = 0; s < keys.size(); ++s) {
      for (DocId d = 0; d < keys[s]; ++d) {
        if (rng() % 20 == 0) deleted[s].push_back(d);
      }
      segments.emplace_back(keys[s], deleted[s]);
    }
    const RamSearcher searcher(segments);
    const Node tree = random_node(rng, keys, 2);
    const QueryPtr q = tree.build();
    // The limit must not be below the largest k used later, since shorter results are compared
    // with the front of this list.
    collector::TopNComputer<DocAddress> reference(100);
    std::uint64_t matching = 0;
    for (std::size_t s = 0; s < keys.size(); ++s) {
      for (DocId d = 0; d < keys[s]; ++d) {
        if (std::binary_search(deleted[s].begin(), deleted[s].end(), d)) continue;  // deleted is in doc order
        if (const std::optional<Score> score = tree.eval(keys[s], d)) {
          reference.push(*score, DocAddress{static_cast<std::uint32_t>(s), d});
          // Counted apart from the reference, which keeps only 100, because count must report
          // every live match.
          ++matching;
        }
      }
    }
    const auto expected_all = std::move(reference).into_sorted_vec();
    for (const std::size_t k : {1u, 10u, 100u}) {
      const auto got = collector::TopDocs::with_limit(k).search(*q, NoStats(), searcher, empty_schema());
      // Fewer than k documents may match: with 7 matches, k 10 expects 7 hits and k 1 expects 1.
      ASSERT_EQ(got.size(), std::min(k, expected_all.size())) << "round " << round << " k " << k << " "
                                                                << q->debug_text();
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].first, expected_all[i].sort_key) << "round " << round << " k " << k << " rank " << i;
        // Equal scores are likely with so few distinct values, so comparing addresses also checks
        // that both sides break ties the same way.
        ASSERT_EQ(got[i].second, expected_all[i].doc) << "round " << round << " k " << k << " rank " << i;
      }
    }
    EXPECT_EQ(q->count(searcher, empty_schema()), matching) << "round " << round;
  }
}

}  // namespace
}  // namespace scrivel::query::boolean_query_test
