// A regular expression compiled into a deterministic automaton over bytes,
// for walking the keys of an FST: only keys the expression matches as a
// whole are accepted, and a branch is dropped as soon as no continuation
// can match. The automaton is built completely when the Regex is made
// (at most 1,000 states); matching is one table lookup per byte.
//
// A Regex is immutable; any number of streams may use it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scrivel/fst/regex/error.h"
#include "scrivel/fst/regex/program.h"

namespace scrivel::fst::regex {

inline constexpr std::size_t DEFAULT_SIZE_LIMIT = 10 * (1 << 20);

class Regex {
 public:
  // Throws Error. See parser.h for the syntax. Anchors and boundaries are
  // refused (NoEmpty), lazy repetition (NoLazy), classes written with
  // Unicode mode off (NoBytes); a program above `size_limit` at 24 bytes an
  // instruction, or whose automaton takes too long to build (deeply nested
  // repetition), is CompiledTooBig; more than 1,000 states TooManyStates.
  // A class that holds no character matches nothing.
  explicit Regex(std::string_view pattern) : Regex(DEFAULT_SIZE_LIMIT, pattern) {}
  Regex(std::size_t size_limit, std::string_view pattern);
  static Regex with_size_limit(std::size_t size_limit, std::string_view pattern) {
    return Regex(size_limit, pattern);
  }

  const std::string& original() const { return original_; }

  // The automaton interface of FST streams; the absent state is dead.
  using State = std::optional<std::uint32_t>;
  State start() const {
    if (dfa_.states.empty()) return std::nullopt;
    return 0u;
  }
  bool is_match(const State& s) const { return s && dfa_.states[*s].is_match; }
  bool may_match(const State& s) const { return s.has_value(); }
  State accept(const State& s, std::uint8_t b) const {
    if (!s) return std::nullopt;
    const std::uint32_t next = dfa_.states[*s].next[b];
    if (next == DEAD) return std::nullopt;
    return next;
  }

  // Whether the whole of `key` matches.
  bool matches(std::string_view key) const;

  std::size_t num_states() const { return dfa_.states.size(); }

  // The pattern, the program and the automaton's states and transitions.
  std::string debug() const;

 private:
  std::string original_;
  Dfa dfa_;
};

}  // namespace scrivel::fst::regex
