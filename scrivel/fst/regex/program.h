// The byte program an expression compiles to, and the deterministic
// automaton built from it by subset construction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scrivel/fst/regex/hir.h"

namespace scrivel::fst::regex {

struct Inst {
  enum class Kind : std::uint8_t { Match, Jump, Split, Range };
  Kind kind = Kind::Match;
  std::uint32_t a = 0;  // Jump: target; Split: first target; Range: lowest byte
  std::uint32_t b = 0;  // Split: second target; Range: highest byte

  // "Match", "JUMP 3", "SPLIT 1, 4", "RANGE 61-7A".
  std::string debug() const;
};

// Size a program is charged per instruction against the size limit.
inline constexpr std::size_t INST_SIZE = 24;
inline constexpr std::size_t STATE_LIMIT = 1000;
inline constexpr std::uint32_t DEAD = UINT32_MAX;

// Throws Error: CompiledTooBig (`size_limit`), NoBytes, NoEmpty, NoLazy.
std::vector<Inst> compile(const Hir& hir, std::size_t size_limit);

struct DfaState {
  std::vector<std::uint32_t> insts;  // its Range and Match instructions
  std::array<std::uint32_t, 256> next;  // DEAD: no state
  bool is_match = false;
};

struct Dfa {
  std::vector<Inst> insts;
  std::vector<DfaState> states;  // state 0 is the start; none when nothing can match
};

// Throws Error TooManyStates (1000) past 1,000 states, and CompiledTooBig
// (`size_limit`) when building would take more than (size_limit / 24) * 16
// instruction visits.
Dfa build_dfa(std::vector<Inst> insts, std::size_t size_limit);

}  // namespace scrivel::fst::regex
