// Parses a regular expression into its expression tree. The syntax: literals
// and escapes (\n \t \x7F \x{...} \u{...}, escaped punctuation), ".",
// bracketed classes with ranges, negation, nesting, [:name:] classes and the
// set operations && -- ~~, the Perl classes \d \s \w and their negations,
// Unicode classes \pL \p{...} \P{...}, anchors and boundaries (^ $ \A \z \b
// \B), greedy and lazy repetition (* + ? {n} {n,} {n,m}), groups (capturing,
// named, non-capturing), alternation, and the flags i m s U u x R, inline
// (?flags) or scoped (?flags:...). Unicode mode is on unless switched off;
// expressions that could match invalid UTF-8 are refused. Nesting deeper
// than 250 levels is refused.
#pragma once

#include <string_view>

#include "scrivel/fst/regex/hir.h"

namespace scrivel::fst::regex {

inline constexpr int NEST_LIMIT = 250;

// Throws Error (Syntax) with a description and the position of the fault.
Hir parse(std::string_view pattern);

}  // namespace scrivel::fst::regex
