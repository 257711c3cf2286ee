// The query of a phrase whose last term is incomplete: the complete terms
// as an exact phrase, directly followed by a term that starts with the
// prefix (one of the first max_expansions such terms of the dictionary).
// Without complete terms it matches the documents holding one of those
// terms, with a constant score.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "scrivel/query/phrase_prefix_query/phrase_prefix_weight.h"
#include "scrivel/query/phrase_query/phrase_query.h"
#include "scrivel/query/query.h"

namespace scrivel::query {

inline constexpr std::uint32_t PHRASE_PREFIX_MAX_EXPANSIONS = 50;

class PhrasePrefixQuery final : public Query {
 public:
  // Sorted by offset, stably; the last term becomes the prefix. Throws
  // ScrivelError (InvalidArgument): "A phrase prefix query is required to
  // have at least one term." and "All terms from a phrase query must belong
  // to the same field".
  static PhrasePrefixQuery new_with_offset(PhraseTerms terms);
  // Consecutive offsets 0, 1, 2, ...
  static PhrasePrefixQuery new_exact(const std::vector<schema::Term>& terms);

  schema::Field field() const { return field_; }
  const PhraseTerms& phrase_terms() const { return phrase_terms_; }
  const std::pair<std::uint64_t, schema::Term>& prefix() const { return prefix_; }
  std::uint32_t max_expansions() const { return max_expansions_; }

  QueryPtr box_clone() const override { return std::make_unique<PhrasePrefixQuery>(*this); }
  // PhrasePrefixQuery { field: .., phrase_terms: [..], prefix: (offset, term), max_expansions: 50 }
  std::string debug_text() const override;
  // With complete terms the field must have positions (the SchemaError of
  // check_field_has_positions); the prefix alone needs none.
  WeightPtr weight(const EnableScoring& enable_scoring) const override;
  // None without complete terms.
  std::unique_ptr<PhrasePrefixWeight> phrase_prefix_query_weight(const EnableScoring& enable_scoring) const;
  // The complete terms, with positions; not the prefix.
  void query_terms(const TermVisitor& visitor) const override;

 private:
  PhrasePrefixQuery(schema::Field field, PhraseTerms terms, std::pair<std::uint64_t, schema::Term> prefix)
      : field_(field), phrase_terms_(std::move(terms)), prefix_(std::move(prefix)) {}

  schema::Field field_;
  PhraseTerms phrase_terms_;
  std::pair<std::uint64_t, schema::Term> prefix_;
  std::uint32_t max_expansions_ = PHRASE_PREFIX_MAX_EXPANSIONS;
};

}  // namespace scrivel::query
