// The expression tree the parser produces and the compiler consumes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace scrivel::fst::regex {

// Sorted, disjoint, non-adjacent inclusive ranges of scalar values (or of
// bytes, for a byte class).
using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

struct Hir {
  enum class Kind {
    Empty,
    Literal,      // `bytes`: UTF-8
    Class,        // `ranges` of Unicode scalar values; may be empty
    ByteClass,    // `ranges` of bytes (a class written with Unicode mode off)
    Look,         // an anchor or word boundary
    Repetition,   // subs[0] repeated min..max times
    Capture,      // subs[0]
    Concat,       // subs in order
    Alternation,  // one of subs
  };
  Kind kind = Kind::Empty;
  std::string bytes;
  Ranges ranges;
  std::uint32_t min = 0;
  std::optional<std::uint32_t> max;
  bool greedy = true;
  std::vector<Hir> subs;
};

}  // namespace scrivel::fst::regex
