// The query of terms of one field at given relative positions, exactly
// (slop 0) or within a total distance of `slop`. Needs a field indexed with
// positions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scrivel/query/phrase_query/phrase_weight.h"
#include "scrivel/query/query.h"
#include "scrivel/schema/field.h"
#include "scrivel/schema/term.h"

namespace scrivel::query {

// InvalidArgument unless every term belongs to one field and `expected`
// more; the message names the rule broken.
void check_phrase_terms(const PhraseTerms& terms, std::size_t minimum, const char* too_few_message);

// SchemaError "Applied phrase query on field \"<name>\", which does not have
// positions indexed" unless the field is a text or JSON field indexed with
// positions.
void check_field_has_positions(const schema::Schema& schema, schema::Field field);

// The BM25 weight of the terms when scoring is enabled, else none. Throws
// the statistics' errors.
std::optional<Bm25Weight> phrase_bm25_weight(const EnableScoring& enable_scoring, const PhraseTerms& terms);

class PhraseQuery final : public Query {
 public:
  // Consecutive offsets 0, 1, 2, ...
  static PhraseQuery new_exact(const std::vector<schema::Term>& terms);
  // Sorted by offset, stably. Throws ScrivelError (InvalidArgument): "A
  // phrase query is required to have strictly more than one term." and
  // "All terms from a phrase query must belong to the same field".
  static PhraseQuery new_with_offset_and_slop(PhraseTerms terms, std::uint32_t slop);

  schema::Field field() const { return field_; }
  const PhraseTerms& phrase_terms() const { return phrase_terms_; }
  std::uint32_t slop() const { return slop_; }

  QueryPtr box_clone() const override { return std::make_unique<PhraseQuery>(*this); }
  // PhraseQuery { field: Field(n), phrase_terms: [(offset, term), ...], slop: n }
  std::string debug_text() const override;
  WeightPtr weight(const EnableScoring& enable_scoring) const override;
  // Throws the SchemaError of check_field_has_positions and the statistics'
  // errors.
  std::unique_ptr<PhraseWeight> phrase_weight(const EnableScoring& enable_scoring) const;
  // Every term, with positions.
  void query_terms(const TermVisitor& visitor) const override;

 private:
  PhraseQuery(schema::Field field, PhraseTerms terms, std::uint32_t slop)
      : field_(field), phrase_terms_(std::move(terms)), slop_(slop) {}

  schema::Field field_;
  PhraseTerms phrase_terms_;
  std::uint32_t slop_;
};

// "[(0, <term>), (1, <term>)]", shared by the phrase queries' debug texts.
std::string debug_phrase_terms(const PhraseTerms& terms);

}  // namespace scrivel::query
