#include "scrivel/query/term_query/term_query.h"

#include <algorithm>
#include <optional>
#include <span>

#include "scrivel/common/bounds.h"
#include "scrivel/common/io_error.h"
#include "scrivel/error/error.h"
#include "scrivel/query/range_query/range_query.h"

namespace scrivel::query {

std::string TermQuery::debug_text() const {
  std::string text = "TermQuery(";
  text += term_.debug();
  text += ')';
  return text;
}

WeightPtr TermQuery::weight(const EnableScoring& enable_scoring) const {
  const schema::FieldEntry& entry = enable_scoring.schema().get_field_entry(term_.field());
  if (!entry.is_indexed() && entry.is_fast()) {
    // Without a dictionary the column still answers which documents hold the
    // value, as long as no score is asked for: facets have no such column.
    const std::optional<schema::Type> type = schema::Type::from_code(term_.value().typ_code());
    if (!type) throw error::ScrivelError::internal_error("The term has an invalid type code");
    if (*type != schema::Type::Facet && !enable_scoring.is_scoring_enabled()) {
      const range_query::RangeQuery range(common::BoundsRange<schema::Term>::new_range(
          common::Bound<schema::Term>::included(term_), common::Bound<schema::Term>::included(term_)));
      return range.weight(enable_scoring);
    }
  }
  return specialized_weight(enable_scoring);
}

TermWeight::SegmentTermInfos TermQuery::segment_term_infos(const Searcher& searcher) const {
  TermWeight::SegmentTermInfos infos;
  infos.reserve(searcher.segment_readers().size());
  for (const reader::SegmentReader& segment : searcher.segment_readers()) {
    try {
      infos.emplace_back(segment.segment_id(), segment.inverted_index(term_.field())->get_term_info(term_));
    } catch (const common::IoError& e) {
      throw error::ScrivelError::io_error(e);
    }
  }
  std::sort(infos.begin(), infos.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return infos;
}

std::unique_ptr<TermWeight> TermQuery::specialized_weight(const EnableScoring& enable_scoring) const {
  const schema::FieldEntry& entry = enable_scoring.schema().get_field_entry(term_.field());
  if (!entry.is_indexed()) {
    std::string message = "Field \"";
    message += entry.name();
    message += "\" is not indexed.";
    throw error::ScrivelError::schema_error(std::move(message));
  }
  if (enable_scoring.is_scoring_enabled()) {
    const Bm25StatisticsProvider& statistics = *enable_scoring.statistics_provider();
    const Searcher* counted = statistics.counted_searcher();
    const Searcher* searcher = enable_scoring.searcher();
    if (counted != nullptr && searcher != nullptr && &counted->segment_readers() == &searcher->segment_readers()) {
      // The statistics are the searcher's own: count the term's documents
      // from its entries, and keep them for the scorers, which would
      // otherwise look the term up in every segment a second time.
      TermWeight::SegmentTermInfos infos = segment_term_infos(*searcher);
      std::uint64_t doc_freq = 0;
      for (const auto& entry : infos) doc_freq += entry.second ? entry.second->doc_freq : 0;
      return std::make_unique<TermWeight>(term_, index_record_option_,
                                          Bm25Weight::for_term_with_doc_freq(statistics, term_.field(), doc_freq),
                                          true, std::move(infos));
    }
    return std::make_unique<TermWeight>(
        term_, index_record_option_, Bm25Weight::for_terms(statistics, std::span<const schema::Term>(&term_, 1)),
        true);
  }
  // Without scoring every term's weight is the same one; a writer's
  // deletions, which come here one term at a time, share it rather than
  // building its score table again for each.
  static const Bm25Weight NO_SCORE = Bm25Weight::create(Explanation("<no score>", 1.0f), 1.0f);
  return std::make_unique<TermWeight>(term_, schema::IndexRecordOption::Basic, NO_SCORE, false);
}

}  // namespace scrivel::query
