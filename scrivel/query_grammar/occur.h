// Occur: how a clause takes part in a boolean query. Written by the grammar
// into the user-input tree and read by the query parser and the boolean query.
#pragma once

#include <cstdint>
#include <string_view>

namespace scrivel::query_grammar {

enum class Occur : std::uint8_t {
  Should = 0,   // the clause may match
  Must = 1,     // the clause must match
  MustNot = 2,  // the clause must not match
};

// "Should", "Must" or "MustNot".
std::string_view occur_name(Occur occur);

}  // namespace scrivel::query_grammar
