// Matching the documents that hold at least one of a set of terms, which may
// belong to several fields. Each field's terms become an FST that drives that
// field's term dictionary through the automaton weight; the fields are joined
// as optional clauses without scoring.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scrivel/fst/fst.h"
#include "scrivel/query/automaton_weight.h"
#include "scrivel/query/query.h"
#include "scrivel/schema/term.h"

namespace scrivel::query {

// An FST of wanted keys as an automaton: the state is a node address, and
// the absent state is dead.
class SetDfaWrapper {
 public:
  using State = std::optional<std::uint64_t>;

  explicit SetDfaWrapper(fst::Fst fst) : fst_(std::move(fst)) {}

  State start() const { return fst_.root().addr(); }
  bool is_match(const State& s) const {
    if (!s) return false;
    return *s == 0 || fst_.node(*s).is_final();  // address 0: the empty final node
  }
  bool may_match(const State& s) const { return s.has_value(); }
  State accept(const State& s, std::uint8_t byte) const {
    if (!s || *s == 0) return std::nullopt;
    const fst::Node node = fst_.node(*s);
    const std::optional<std::size_t> i = node.find_input(byte);
    if (!i) return std::nullopt;
    return node.transition(*i).addr;
  }

 private:
  fst::Fst fst_;
};

class TermSetQuery final : public Query {
 public:
  // Any terms in any order; each field's list is sorted by bytes and freed
  // of repeats.
  explicit TermSetQuery(const std::vector<schema::Term>& terms);

  QueryPtr box_clone() const override { return std::make_unique<TermSetQuery>(*this); }
  std::string debug_text() const override;
  // One optional clause per field, each an automaton weight over the field's
  // FST, joined without scoring. SchemaError "Field \"name\" is not indexed."
  // for a field that is not indexed; IoError when one field's keys collide
  // or come out of order (terms of one field with different type codes).
  WeightPtr weight(const EnableScoring& enable_scoring) const override;
  // Every term, fields in map order, without positions.
  void query_terms(const TermVisitor& visitor) const override;

  const std::map<schema::Field, std::vector<schema::Term>>& terms_map() const { return terms_map_; }

 private:
  std::map<schema::Field, std::vector<schema::Term>> terms_map_;
};

}  // namespace scrivel::query
