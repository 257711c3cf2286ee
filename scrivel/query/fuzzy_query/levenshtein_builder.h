// Levenshtein automata: for a text and a maximum distance (0 to 2), a
// deterministic automaton over UTF-8 bytes that accepts exactly the strings
// within that many edits of the text, counting code points. An edit inserts,
// deletes or replaces one code point; with transpositions on, swapping two
// adjacent code points is one edit too (the restricted edit distance: no
// character is edited again after a swap).
//
// A builder holds what does not depend on the text: the transitions of every
// reachable band of the edit-distance table, indexed by which nearby text
// characters a new character equals. Building one is costly, so the process
// keeps one per (distance, transposition) pair (automaton_builder); each
// query then builds its own small automaton from it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "scrivel/query/fuzzy_query/levenshtein_dfa.h"

namespace scrivel::query::fuzzy_query {

class LevenshteinAutomatonBuilder {
 public:
  // max_distance must be at most 2 (else InvalidArgument).
  LevenshteinAutomatonBuilder(std::uint8_t max_distance, bool transposition_cost_one);

  // The automaton for `text`, which must be valid UTF-8 (else
  // InvalidArgument). In prefix mode a key is accepted when it begins with a
  // string within the distance, and its distance is the smallest over those
  // beginnings.
  LevenshteinDfa build_dfa(std::string_view text, bool prefix) const;

  std::uint8_t max_distance() const { return max_distance_; }
  bool transposition_cost_one() const { return transposition_; }
  // States of the text-independent automaton.
  std::size_t num_parametric_states() const { return codes_.size(); }

 private:
  struct CharDfaBuild;

  // A band state packs two rows of 2d + 1 two-bit values (capped at d + 1):
  // the edit distances from the characters read so far (k of them) to the
  // text prefixes of length k - d ... k + d, and the costs a swap would give
  // the next row at k + 1 - d ... k + 1 + d. Rows are indexed by position in
  // the band; entries off the text's ends are d + 1.
  std::uint32_t row_value(std::uint32_t code, std::uint32_t b) const { return (code >> (2 * b)) & 3u; }
  std::uint32_t swap_value(std::uint32_t code, std::uint32_t b) const {
    return (code >> (2 * (width_ + b))) & 3u;
  }
  std::uint32_t step(std::uint32_t code, std::uint32_t bits, std::uint32_t inside) const;
  bool is_dead(std::uint32_t code) const;
  // The vector index of a character against the text window of a state
  // having read k characters.
  std::uint32_t vector_index(std::uint32_t bits, std::uint32_t inside) const {
    return ((1u << inside) - 1) + bits;
  }

  const std::uint8_t max_distance_;
  const bool transposition_;
  const std::uint32_t width_;       // band width, 2d + 1
  const std::uint32_t window_;      // text characters a vector looks at, 2d + 3
  const std::uint32_t num_vectors_; // (matches, characters inside the text) pairs
  std::vector<std::uint32_t> codes_;        // band state id -> packed rows
  std::vector<std::uint8_t> dead_;          // band state id -> no match reachable
  std::vector<std::uint32_t> transitions_;  // id * num_vectors_ + vector -> id
  std::vector<std::uint32_t> roots_;        // by min(text length, d)
};

// The process-wide builder for a distance (0 to 2) and transposition flag;
// made on first use, exactly once even when threads race for it.
const LevenshteinAutomatonBuilder& automaton_builder(std::uint8_t max_distance, bool transposition_cost_one);

}  // namespace scrivel::query::fuzzy_query
