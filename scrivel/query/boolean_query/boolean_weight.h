// The per-segment assembly of a boolean query's scorer: match-all and
// match-nothing clause scorers are removed and counted, then the clauses are
// wired into intersections, exclusions, required-optional scorers, unions,
// disjunctions or, for a plain OR of terms under pruning, block-max WAND.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <utility>
#include <vector>

#include "scrivel/query/all_query.h"
#include "scrivel/query/block_max_scorer.h"
#include "scrivel/query/boolean_query/block_wand.h"
#include "scrivel/query/boolean_query/intersect_scorers.h"
#include "scrivel/query/disjunction.h"
#include "scrivel/query/empty_query.h"
#include "scrivel/query/exclude.h"
#include "scrivel/query/intersection.h"
#include "scrivel/query/reqopt_scorer.h"
#include "scrivel/query/term_query/term_scorer.h"
#include "scrivel/query/union/buffered_union.h"
#include "scrivel/query/weight.h"
#include "scrivel/query_grammar/occur.h"

namespace scrivel::query {

using query_grammar::Occur;
using TermScorerPtr = std::unique_ptr<BlockMaxScorer>;

// A scorer while it is being assembled: either term scorers that read
// frequencies, not yet combined (they may still go to block-max WAND), or
// any owned scorer.
struct SpecializedScorer {
  std::vector<TermScorerPtr> term_union;  // used when other is null
  ScorerPtr other;

  // The scorer must not be null, because a null other is what marks a term union.
  static SpecializedScorer of(ScorerPtr s) { return SpecializedScorer{{}, std::move(s)}; }
  bool is_term_union() const { return other == nullptr; }
};

// What was taken out of one clause list. The two counts have opposite effects: an empty Must ends
// the query and a match-all Must adds no constraint, while for exclusions it is the match-all that
// ends it.
struct AllAndEmptyScorerCounts {
  std::uint64_t num_all_scorers = 0;
  std::uint64_t num_empty_scorers = 0;
};

// Removes the AllScorer and EmptyScorer members (by concrete type) and
// counts them; the others keep their order.
AllAndEmptyScorerCounts remove_and_count_all_and_empty_scorers(std::vector<ScorerPtr>& scorers);

// The intersection of the Must scorers; without any, a match-all scorer
// when match-all clauses were removed, else null (no constraint).
ScorerPtr effective_must_scorer(std::vector<ScorerPtr> must, std::uint64_t removed_all_count, DocId max_doc,
                                std::uint32_t num_docs);

// Turns a deferred term union into a real scorer, so after this step block-max WAND is no longer
// possible. Callers do it only where one scorer is needed, as a member of an intersection or under
// an exclusion.
template <typename K>
ScorerPtr into_box_scorer(SpecializedScorer sp, const std::function<K()>& combiner_fn, std::uint32_t num_docs) {
  if (!sp.is_term_union()) return std::move(sp.other);
  std::vector<ScorerPtr> members;
  members.reserve(sp.term_union.size());
  for (TermScorerPtr& t : sp.term_union) members.push_back(std::move(t));
  return BufferedUnionScorer<ScorerPtr, K>::build(std::move(members), combiner_fn, num_docs);
}

// Never called with an empty list.
template <typename K>
SpecializedScorer scorer_union(std::vector<ScorerPtr> scorers, const std::function<K()>& combiner_fn,
                               std::uint32_t num_docs) {
  // A lone scorer comes back in other even if it is a term scorer, so for_each_pruning then takes
  // the single-scorer path rather than block-max WAND.
  if (scorers.size() == 1) return SpecializedScorer::of(std::move(scorers.front()));
  const bool all_terms = std::all_of(scorers.begin(), scorers.end(),
                                     [](const ScorerPtr& s) { return scorer_as<BlockMaxScorer>(s.get()) != nullptr; });
  // One member that is not a block-max scorer, or that does not read frequencies, sends the whole
  // list to the buffered union.
  if (all_terms) {
    const bool all_freqs = std::all_of(scorers.begin(), scorers.end(), [](const ScorerPtr& s) {
      return static_cast<BlockMaxScorer*>(s.get())->reads_term_freqs();
    });
    if (all_freqs) {
      SpecializedScorer sp;
      // The downcast is valid because every member passed the scorer_as test above; release hands
      // ownership over to the new pointer.
      for (ScorerPtr& s : scorers) sp.term_union.emplace_back(static_cast<BlockMaxScorer*>(s.release()));
      return sp;
    }
  }
  return SpecializedScorer::of(BufferedUnionScorer<ScorerPtr, K>::build(std::move(scorers), combiner_fn, num_docs));
}

// complex_scorer calls this only with more scorers than the minimum and a minimum of at least 2,
// so there it always builds the Disjunction.
template <typename K>
ScorerPtr scorer_disjunction(std::vector<ScorerPtr> scorers, K combiner, std::size_t minimum) {
  if (scorers.size() == 1) return std::move(scorers.front());
  return std::make_unique<Disjunction<K>>(std::move(scorers), std::move(combiner), minimum);
}

// Puts removed match-all Should clauses back when no Must clause limits the documents. Without
// this, Should clauses of one term and one match-all would match only the term's documents.
template <typename K>
SpecializedScorer effective_should_scorer_for_union(SpecializedScorer sp, std::uint64_t removed_all_count,
                                                    DocId max_doc, std::uint32_t num_docs,
                                                    const std::function<K()>& combiner_fn, bool scoring_enabled) {
  if (removed_all_count == 0) return sp;
  // Every document matches and no score is wanted, so the other members can be dropped.
  if (!scoring_enabled) return SpecializedScorer::of(std::make_unique<AllScorer>(max_doc));
  std::vector<ScorerPtr> members;
  members.push_back(into_box_scorer(std::move(sp), combiner_fn, num_docs));
  // One AllScorer goes in, however many were removed.
  members.push_back(std::make_unique<AllScorer>(max_doc));
  return SpecializedScorer::of(BufferedUnionScorer<ScorerPtr, K>::build(std::move(members), combiner_fn, num_docs));
}

// Block-max WAND over a union of term scorers. When they are all postings
// term scorers (the usual case) they are moved into one array and walked by
// their concrete type: the loop then makes no virtual call per document.
inline void block_wand_terms(std::vector<TermScorerPtr> scorers, Score threshold, const PruningCallback& callback) {
  const bool postings_terms = std::all_of(scorers.begin(), scorers.end(), [](const TermScorerPtr& s) {
    return scorer_as<TermScorer>(s.get()) != nullptr;
  });
  // A single member of another type keeps the whole list behind pointers, since the array below
  // needs one concrete type.
  if (!postings_terms) {
    block_wand(std::move(scorers), threshold, callback);
    return;
  }
  std::vector<TermScorer> terms;
  terms.reserve(scorers.size());
  // The scorers are moved out of their heap objects. The emptied objects stay owned by the pointer
  // list until this function returns.
  for (TermScorerPtr& s : scorers) terms.push_back(std::move(static_cast<TermScorer&>(*s)));
  block_wand(std::move(terms), threshold, callback);
}

// C: the combiner of the boolean query's own scores (SumCombiner for the
// boolean query, DoNothingCombiner for the term-set query).
template <typename C>
class BooleanWeight final : public Weight {
 public:
  using Clause = std::pair<Occur, WeightPtr>;

  // combiner_fn may be called from several threads at once.
  BooleanWeight(std::vector<Clause> weights, std::uint64_t minimum_number_should_match, bool scoring_enabled,
                std::function<C()> combiner_fn)
      : weights_(std::move(weights)),
        minimum_number_should_match_(minimum_number_should_match),
        scoring_enabled_(scoring_enabled),
        score_combiner_fn_(std::move(combiner_fn)) {}

  // The short cuts for no clause and for one clause exist only here. The for_each methods call
  // complex_scorer directly, so it has to handle those lists as well.
  ScorerPtr scorer(const SegmentReader& segment, Score boost) const override {
    if (weights_.empty()) return std::make_unique<EmptyScorer>();
    if (weights_.size() == 1) {
      // A lone exclusion has nothing to subtract from, so it matches nothing; complex_scorer
      // reaches the same result through its Ignored case.
      if (weights_[0].first == Occur::MustNot) return std::make_unique<EmptyScorer>();
      return weights_[0].second->scorer(segment, boost);
    }
    if (scoring_enabled_) {
      return into_box_scorer(complex_scorer(segment, boost, score_combiner_fn_), score_combiner_fn_,
                             segment.num_docs());
    }
    const std::function<DoNothingCombiner()> nothing = [] { return DoNothingCombiner(); };
    return into_box_scorer(complex_scorer(segment, boost, nothing), nothing, segment.num_docs());
  }

  // Builds a fresh scorer for one document, so the cost is that of assembling the whole query. The
  // value is the assembled scorer's score, while the details come from each clause's own weight
  // and are not added up here.
  Explanation explain(const SegmentReader& segment, DocId doc) const override {
    ScorerPtr s = scorer(segment, 1.0f);
    if (s->seek(doc) != doc) throw does_not_match(doc);
    if (!scoring_enabled_) return Explanation("BooleanQuery with no scoring", 1.0f);
    Explanation result("BooleanClause. sum of ...", s->score());
    for (const Clause& clause : weights_) {
      if (clause.first == Occur::MustNot) continue;
      try {
        result.add_detail(clause.second->explain(segment, doc));
      } catch (const error::ScrivelError&) {
        // A clause that does not match the document gives no detail.
      }
    }
    return result;
  }

  void for_each(const SegmentReader& segment, const ScoredDocCallback& callback) const override {
    ScorerPtr s = into_box_scorer(complex_scorer(segment, 1.0f, score_combiner_fn_), score_combiner_fn_,
                                  segment.num_docs());
    for_each_scorer(*s, callback);
  }

  void for_each_no_score(const SegmentReader& segment, const DocBatchCallback& callback) const override {
    const std::function<DoNothingCombiner()> nothing = [] { return DoNothingCombiner(); };
    SpecializedScorer sp = complex_scorer(segment, 1.0f, nothing);
    ScorerPtr s = sp.is_term_union() ? into_box_scorer(std::move(sp), score_combiner_fn_, segment.num_docs())
                                     : std::move(sp.other);
    std::array<DocId, docset::DOC_BUFFER_LEN> buffer{};
    for_each_docset_buffered(*s, buffer, callback);
  }

  // The union reaches block-max WAND only when nothing had to wrap it: no Must clause, no
  // match-all Should clause, no exclusion and at most one required match. In the other cases the
  // assembled scorer is pruned as a whole.
  void for_each_pruning(Score threshold, const SegmentReader& segment, const PruningCallback& callback) const override {
    SpecializedScorer sp = complex_scorer(segment, 1.0f, score_combiner_fn_);
    if (sp.is_term_union()) {
      block_wand_terms(std::move(sp.term_union), threshold, callback);
    } else {
      for_each_pruning_scorer(*sp.other, threshold, callback);
    }
  }

  // Sorts the clause scorers by occurrence, reduces the minimum by the match-all clauses, picks a
  // role for the Should clauses, joins them with the Must clauses and subtracts the exclusions
  // last. The result may still be an uncombined term union, which the caller must box or hand to
  // WAND.
  template <typename K>
  SpecializedScorer complex_scorer(const SegmentReader& segment, Score boost,
                                   const std::function<K()>& combiner_fn) const {
    const DocId max_doc = segment.max_doc();
    const std::uint32_t num_docs = segment.num_docs();
    std::vector<ScorerPtr> must, should, exclude;
    for (const Clause& clause : weights_) {
      ScorerPtr s = clause.second->scorer(segment, boost);
      switch (clause.first) {
        case Occur::Must: must.push_back(std::move(s)); break;
        case Occur::Should: should.push_back(std::move(s)); break;
        case Occur::MustNot: exclude.push_back(std::move(s)); break;
      }
    }
    const auto empty = [] { return SpecializedScorer::of(std::make_unique<EmptyScorer>()); };
    const AllAndEmptyScorerCounts must_counts = remove_and_count_all_and_empty_scorers(must);
    // A conjunction with a member that matches nothing is empty, whatever the other clauses hold.
    if (must_counts.num_empty_scorers > 0) return empty();
    const AllAndEmptyScorerCounts should_counts = remove_and_count_all_and_empty_scorers(should);
    const AllAndEmptyScorerCounts exclude_counts = remove_and_count_all_and_empty_scorers(exclude);
    // Excluding every document leaves nothing. Removed empty exclusions need no such step, since
    // they subtract nothing.
    if (exclude_counts.num_all_scorers > 0) return empty();
    // A match-all Should clause counts as one match for every document. A minimum of 3 with one
    // removed leaves 2; a minimum of 1 with two removed gives 0, where a plain unsigned
    // subtraction would wrap around.
    const std::uint64_t effective = minimum_number_should_match_ > should_counts.num_all_scorers
                                        ? minimum_number_should_match_ - should_counts.num_all_scorers
                                        : 0;
    // With 2 matches still needed and one clause left, no document can qualify. Past this line
    // should holds at least effective scorers, so the effective == 1 branch never passes
    // scorer_union an empty list.
    if (effective > should.size()) return empty();

    // The role of the Should clauses: none left to join separately, adding score only when there
    // is a Must scorer, or limiting the documents.
    enum class Method { Ignored, Optional, Required } method = Method::Ignored;
    SpecializedScorer should_scorer;
    if (effective == 0 && !should.empty()) {
      method = Method::Optional;
      should_scorer = scorer_union(std::move(should), combiner_fn, num_docs);
    } else if (effective == 1) {
      method = Method::Required;
      should_scorer = scorer_union(std::move(should), combiner_fn, num_docs);
    } else if (effective >= 2 && should.size() == effective) {
      // With 2 clauses left and 2 needed, each of them must match, so they become Must clauses.
      // The method stays Ignored because should is used up.
      for (ScorerPtr& s : should) must.push_back(std::move(s));
    } else if (effective >= 2) {
      method = Method::Required;
      should_scorer = SpecializedScorer::of(scorer_disjunction(std::move(should), combiner_fn(), effective));
    }

    SpecializedScorer include;
    switch (method) {
      case Method::Ignored: {
        // The match-all Should clauses count here too: a query of two match-all Should clauses has
        // both lists empty by now and must still match every document.
        ScorerPtr m = effective_must_scorer(std::move(must),
                                            must_counts.num_all_scorers + should_counts.num_all_scorers, max_doc,
                                            num_docs);
        // Null means that only exclusions were given, or no clause at all, so there is nothing to
        // match.
        include = SpecializedScorer::of(m ? std::move(m) : std::make_unique<EmptyScorer>());
        break;
      }
      case Method::Optional: {
        // Only the Must counts are passed. Match-all Should clauses are not a Must constraint, and
        // the branch without a Must scorer adds them back itself.
        ScorerPtr m = effective_must_scorer(std::move(must), must_counts.num_all_scorers, max_doc, num_docs);
        if (!m) {
          include = effective_should_scorer_for_union(std::move(should_scorer), should_counts.num_all_scorers,
                                                      max_doc, num_docs, combiner_fn, scoring_enabled_);
        } else if (scoring_enabled_) {
          include = SpecializedScorer::of(std::make_unique<RequiredOptionalScorer<C>>(
              std::move(m), into_box_scorer(std::move(should_scorer), combiner_fn, num_docs)));
        } else {
          // Optional clauses cannot change which documents match, so without scoring they are
          // dropped.
          include = SpecializedScorer::of(std::move(m));
        }
        break;
      }
      case Method::Required: {
        ScorerPtr m = effective_must_scorer(std::move(must), must_counts.num_all_scorers, max_doc, num_docs);
        if (!m) {
          // The union is passed on unboxed, so a plain OR of terms with a minimum of 1 can still
          // go to WAND.
          include = std::move(should_scorer);
        } else {
          std::vector<ScorerPtr> pair;
          pair.push_back(std::move(m));
          pair.push_back(into_box_scorer(std::move(should_scorer), combiner_fn, num_docs));
          include = SpecializedScorer::of(intersect_scorers(std::move(pair), num_docs));
        }
        break;
      }
    }

    if (exclude.empty()) return include;
    // Exclusion filters one scorer, so a term union is combined here.
    ScorerPtr i = into_box_scorer(std::move(include), combiner_fn, num_docs);
    if (exclude.size() == 1) {
      return SpecializedScorer::of(
          std::make_unique<Exclude<SingleExclusion<ScorerPtr>>>(std::move(i), SingleExclusion(std::move(exclude[0]))));
    }
    return SpecializedScorer::of(
        std::make_unique<Exclude<ExclusionList>>(std::move(i), ExclusionList(std::move(exclude))));
  }

 private:
  std::vector<Clause> weights_;  // clause order
  // Counts matches among the Should clauses only.
  std::uint64_t minimum_number_should_match_;
  bool scoring_enabled_;
  // Called from const methods, once for each assembly or more, so it has to return a fresh
  // combiner each time.
  std::function<C()> score_combiner_fn_;
};

}  // namespace scrivel::query
