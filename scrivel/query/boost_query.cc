/*
 * Scales a query's scores by passing the multiplied boost down to the inner weight, and shows the
 * factor in explanations and debug text.
 */
#include "scrivel/query/boost_query.h"

#include <charconv>

namespace scrivel::query {

std::string shortest_float_text(float value) {
  char text[32];
  // to_chars writes no terminating zero, so the end comes from result.ptr.
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

Explanation BoostWeight::explain(const SegmentReader& segment, DocId doc) const {
  Explanation inner = weight_->explain(segment, doc);
  // The inner explanation is unboosted, and its value is read before the move below.
  Explanation result = Explanation::new_with_string("Boost x" + shortest_float_text(boost_) + " of ...",
                                                    inner.value() * boost_);
  result.add_detail(std::move(inner));
  return result;
}

std::string BoostQuery::debug_text() const {
  return "Boost(query=" + query_->debug_text() + ", boost=" + shortest_float_text(boost_) + ")";
}

WeightPtr BoostQuery::weight(const EnableScoring& enable_scoring) const {
  WeightPtr inner = query_->weight(enable_scoring);
  if (!enable_scoring.is_scoring_enabled()) return inner;
  return std::make_unique<BoostWeight>(std::move(inner), boost_);
}

}  // namespace scrivel::query
