// Character-class arithmetic over scalar-value ranges, the Unicode sets the
// parser needs, and the split of a scalar range into UTF-8 byte sequences.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "scrivel/fst/regex/hir.h"

namespace scrivel::fst::regex {

inline constexpr std::uint32_t MAX_SCALAR = 0x10FFFF;

Ranges canonical(Ranges r);
Ranges union_of(const Ranges& a, const Ranges& b);
// The complement within 0..top.
Ranges negate(const Ranges& r, std::uint32_t top = MAX_SCALAR);
Ranges intersect(const Ranges& a, const Ranges& b);
Ranges difference(const Ranges& a, const Ranges& b);
Ranges symmetric_difference(const Ranges& a, const Ranges& b);

// Adds every scalar value that case-folds together with one in `r`.
Ranges case_fold(const Ranges& r);
// Case folding restricted to ASCII letters (Unicode mode off).
Ranges ascii_case_fold(const Ranges& r);

// The set of a Unicode property or value as written inside \p{...}
// ("Greek", "L", "Letter", "sc=Greek", "gc=Lu", "Alphabetic"); none when
// the name is not known.
std::optional<Ranges> unicode_property(std::string_view name);

enum class Perl { Digit, Space, Word };
Ranges perl_class(Perl which, bool unicode);
// The set of a [:name:] class; none when the name is not known.
std::optional<Ranges> ascii_class(std::string_view name);

// One UTF-8 byte range per encoded byte.
struct ByteRange {
  std::uint8_t lo;
  std::uint8_t hi;
};
using Utf8Sequence = std::vector<ByteRange>;
// The byte-range sequences whose concatenations are exactly the UTF-8
// encodings of lo..hi (surrogates excluded), in ascending order.
std::vector<Utf8Sequence> utf8_sequences(std::uint32_t lo, std::uint32_t hi);

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string* out, std::uint32_t c);

}  // namespace scrivel::fst::regex
