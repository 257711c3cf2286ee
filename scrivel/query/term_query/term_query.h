// The query of one exact term in one field, ranked by BM25 when scoring is
// enabled. Building it never touches an index; its weight checks the field.
#pragma once

#include <memory>
#include <string>

#include "scrivel/query/query.h"
#include "scrivel/query/term_query/term_weight.h"
#include "scrivel/schema/index_record_option.h"
#include "scrivel/schema/term.h"

namespace scrivel::query {

class TermQuery final : public Query {
 public:
  // record_option: what the scorers read when scoring is enabled.
  TermQuery(schema::Term term, schema::IndexRecordOption record_option)
      : term_(std::move(term)), index_record_option_(record_option) {}

  const schema::Term& term() const { return term_; }
  schema::IndexRecordOption index_record_option() const { return index_record_option_; }

  QueryPtr box_clone() const override { return std::make_unique<TermQuery>(term_, index_record_option_); }
  // "TermQuery(<term>)".
  std::string debug_text() const override;
  // Unscored, a term of a fast field that is not indexed (facets aside) is
  // answered from the field's column; InternalError "The term has an invalid
  // type code" for a term without a known type there.
  WeightPtr weight(const EnableScoring& enable_scoring) const override;
  // Throws ScrivelError: SchemaError "Field \"<name>\" is not indexed." for a
  // field that is not indexed, and the statistics' errors.
  std::unique_ptr<TermWeight> specialized_weight(const EnableScoring& enable_scoring) const;
  // The term, without positions.
  void query_terms(const TermVisitor& visitor) const override { visitor(term_, false); }

 private:
  // The term's entry in every segment of the searcher; the segments' I/O
  // errors as ScrivelError.
  TermWeight::SegmentTermInfos segment_term_infos(const Searcher& searcher) const;

  schema::Term term_;
  schema::IndexRecordOption index_record_option_;
};

}  // namespace scrivel::query
