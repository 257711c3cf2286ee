/*
 * Builds a Regex by running the pattern through parser, compiler and automaton builder, then steps
 * keys through the finished table or prints it.
 */
#include "scrivel/fst/regex/regex.h"

#include <cstdio>

#include "scrivel/common/debug_text.h"
#include "scrivel/fst/regex/parser.h"

namespace scrivel::fst::regex {

// The same limit is applied twice: compile holds the program's size to it, and build_dfa derives
// its cap on instruction visits from it.
Regex::Regex(std::size_t size_limit, std::string_view pattern)
    : original_(pattern), dfa_(build_dfa(compile(parse(pattern), size_limit), size_limit)) {}

bool Regex::matches(std::string_view key) const {
  State s = start();
  // There is no early exit: once accept returns the absent state, the remaining bytes leave it
  // absent and is_match then answers false.
  for (const char c : key) s = accept(s, static_cast<std::uint8_t>(c));
  return is_match(s);
}

std::string Regex::debug() const {
  std::string out = "Regex(" + common::debug_quoted(original_) + ")\n";
  char num[24];
  for (std::size_t i = 0; i < dfa_.insts.size(); ++i) {
    std::snprintf(num, sizeof(num), "%03zu", i);
    out += std::string(num) + " " + dfa_.insts[i].debug() + "\n";
  }
  out += "------------\n";
  for (std::size_t i = 0; i < dfa_.states.size(); ++i) {
    const DfaState& st = dfa_.states[i];
    std::snprintf(num, sizeof(num), "%03zu", i);
    out += std::string(num) + (st.is_match ? "* " : "  ") + "[";
    for (std::size_t k = 0; k < st.insts.size(); ++k) {
      if (k != 0) out += ", ";
      out += std::to_string(st.insts[k]);
    }
    out += "]\n";
    for (int b = 0; b < 256; ++b) {
      if (st.next[b] == DEAD) continue;
      char line[48];
      std::snprintf(line, sizeof(line), "%03zu   %X => %u\n", i, b, st.next[b]);
      out += line;
    }
  }
  return out;
}

}  // namespace scrivel::fst::regex
