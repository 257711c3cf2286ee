/*
 * Does set arithmetic on lists of inclusive code point ranges and turns the results into UTF-8
 * byte ranges. The set operations lean on canonical(), which yields sorted, disjoint, non-touching
 * ranges: union_of() ends in it, while negate() and intersect() run it on their inputs, so callers
 * may pass ranges in any order. Difference and symmetric difference are composed from those three.
 * Unicode properties and full case folding go through ICU sets and come back by way of from_icu().
 */
#include "scrivel/fst/regex/unicode.h"

#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace scrivel::fst::regex {
namespace {

Ranges from_icu(const icu::UnicodeSet& set) {
  Ranges out;
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    out.emplace_back(static_cast<std::uint32_t>(set.getRangeStart(i)),
                     static_cast<std::uint32_t>(set.getRangeEnd(i)));
  }
  return out;
}

std::optional<Ranges> icu_pattern(const std::string& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString::fromUTF8(pattern), status);
  if (U_FAILURE(status)) return std::nullopt;
  // A set pattern can also hold multi-character strings, which a list of single code points cannot
  // express, so they are dropped.
  set.removeAllStrings();
  return from_icu(set);
}

}  // namespace

// Sorting by lower end lets one pass merge each range into the last one written. Ranges with lo >
// hi count as empty and are skipped before they can affect a merge.
Ranges canonical(Ranges r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (const auto& [lo, hi] : r) {
    if (lo > hi) continue;
    // The + 1 joins ranges that merely touch: 1..3 and 4..4 become 1..4. The max on the next line
    // keeps the longer end when a range lies inside the previous one, as 2..3 does in 1..9.
    if (!out.empty() && lo <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, hi);
    } else {
      out.emplace_back(lo, hi);
    }
  }
  return out;
}

Ranges union_of(const Ranges& a, const Ranges& b) {
  Ranges all = a;
  all.insert(all.end(), b.begin(), b.end());
  return canonical(std::move(all));
}

// Emits the gaps between the canonical ranges, with `next` as the lowest value not yet accounted
// for. For 3..5 and top 9 it writes 0..2, moves `next` to 6 and closes with 6..9.
Ranges negate(const Ranges& r, std::uint32_t top) {
  Ranges out;
  std::uint32_t next = 0;
  bool done = false;
  for (const auto& [lo, hi] : canonical(r)) {
    if (lo > top) break;
    if (lo > next) out.emplace_back(next, lo - 1);
    // A range reaching top leaves nothing after it, so `done` suppresses the closing gap. Leaving
    // here also means hi + 1 is computed only for hi below top, so it cannot wrap around.
    if (hi >= top) {
      done = true;
      break;
    }
    next = hi + 1;
  }
  if (!done) out.emplace_back(next, top);
  return out;
}

// Walks both canonical lists in step and writes the overlap of the current pair, if there is one.
Ranges intersect(const Ranges& a, const Ranges& b) {
  const Ranges x = canonical(a);
  const Ranges y = canonical(b);
  Ranges out;
  std::size_t i = 0, j = 0;
  while (i < x.size() && j < y.size()) {
    const std::uint32_t lo = std::max(x[i].first, y[j].first);
    const std::uint32_t hi = std::min(x[i].second, y[j].second);
    if (lo <= hi) out.emplace_back(lo, hi);
    // The range that ends first cannot overlap anything later in the other list, so it is the one
    // to leave. On a tie either may go, because the next range on that side starts beyond the
    // shared end.
    if (x[i].second < y[j].second) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

// The complement stops at MAX_SCALAR, so values of `a` above that are dropped too.
Ranges difference(const Ranges& a, const Ranges& b) { return intersect(a, negate(b)); }

Ranges symmetric_difference(const Ranges& a, const Ranges& b) {
  return difference(union_of(a, b), intersect(a, b));
}

Ranges case_fold(const Ranges& r) {
  icu::UnicodeSet set;
  for (const auto& [lo, hi] : r) set.add(static_cast<UChar32>(lo), static_cast<UChar32>(hi));
  // Closing over case can add strings as well as single code points, for example "ss" for U+00DF,
  // hence the removal that follows.
  set.closeOver(USET_CASE_INSENSITIVE);
  set.removeAllStrings();
  return union_of(r, from_icu(set));
}

Ranges ascii_case_fold(const Ranges& r) {
  Ranges extra;
  // Cutting down to letters first keeps the shift of 32 away from other characters. For 'Y'..'b'
  // this line adds 'A'..'B' and the next adds 'y'..'z'; the '[' to '`' in between gain nothing.
  for (const auto& [lo, hi] : intersect(r, {{'a', 'z'}})) extra.emplace_back(lo - 32, hi - 32);
  for (const auto& [lo, hi] : intersect(r, {{'A', 'Z'}})) extra.emplace_back(lo + 32, hi + 32);
  return union_of(r, extra);
}

// The name is pasted into an ICU pattern, so only characters from a fixed list pass. Braces,
// brackets and backslashes are refused, which means a name cannot end the \p{...} early. An empty
// name gives none, as does one that ICU rejects.
std::optional<Ranges> unicode_property(std::string_view name) {
  std::string clean;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ' ' || c == '=' || c == ':' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
    // Both separators are accepted but only one is passed on: "sc:Greek" becomes "sc=Greek".
    clean += c == ':' ? '=' : c;
  }
  if (clean.empty()) return std::nullopt;
  return icu_pattern("[\\p{" + clean + "}]");
}

Ranges perl_class(Perl which, bool unicode) {
  if (unicode) {
    // The three sets are built once, on the first Unicode call, and copied out afterwards. The
    // dereference relies on ICU accepting these fixed patterns, so a changed pattern must still
    // parse.
    static const Ranges digit = *icu_pattern("[\\p{Nd}]");
    static const Ranges space = *icu_pattern("[\\p{White_Space}]");
    static const Ranges word =
        *icu_pattern("[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]");
    return which == Perl::Digit ? digit : which == Perl::Space ? space : word;
  }
  switch (which) {
    case Perl::Digit:
      return {{'0', '9'}};
    case Perl::Space:
      // The range '\t'..'\r' covers 9 to 13, which takes in line feed, vertical tab and form feed.
      return {{'\t', '\r'}, {' ', ' '}};
    case Perl::Word:
      break;
  }
  return {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
}

std::optional<Ranges> ascii_class(std::string_view name) {
  struct Entry {
    std::string_view name;
    Ranges ranges;
  };
  // Each entry is written in ascending, disjoint form, so it can be returned without canonical().
  // Keep that form when adding one. Names match exactly, including case.
  static const std::vector<Entry> table = {
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", {{0, 0x7F}}},
      {"blank", {{'\t', '\t'}, {' ', ' '}}},
      {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
      {"digit", {{'0', '9'}}},
      {"graph", {{'!', '~'}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{' ', '~'}}},
      {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
      {"space", {{'\t', '\r'}, {' ', ' '}}},
      {"upper", {{'A', 'Z'}}},
      {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  for (const Entry& e : table) {
    if (e.name == name) return e.ranges;
  }
  return std::nullopt;
}

// The lead byte carries the top bits and each later byte six more: 0x20AC gives E2 82 AC. The
// value is not checked, so the caller must pass a scalar value.
void append_utf8(std::string* out, std::uint32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Cuts the range until all values in a piece have the same encoded length and each byte position
// varies independently. The encodings of the two ends then give the byte ranges directly.
std::vector<Utf8Sequence> utf8_sequences(std::uint32_t lo, std::uint32_t hi) {
  std::vector<Utf8Sequence> out;
  // Pending ranges; the top is the lowest, so sequences come out ascending.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> todo;
  if (lo <= hi) todo.emplace_back(lo, std::min(hi, MAX_SCALAR));
  // The upper half goes in first so that the lower half is popped first, which keeps the output
  // ascending.
  auto push_split = [&todo](std::uint32_t s, std::uint32_t mid, std::uint32_t e) {
    todo.emplace_back(mid + 1, e);
    todo.emplace_back(s, mid);
  };
  while (!todo.empty()) {
    auto [s, e] = todo.back();
    todo.pop_back();
    // Catches a `lo` above MAX_SCALAR, where clamping `hi` has left an inverted range.
    if (s > e) continue;
    if (s <= 0xDFFF && e >= 0xD800) {  // cut the surrogates out
      if (e > 0xDFFF) todo.emplace_back(0xE000, e);
      if (s < 0xD800) todo.emplace_back(s, 0xD7FF);
      continue;
    }
    bool split = false;
    // These are the largest values encoded in one, two and three bytes. A range crossing one is
    // cut there, so 0x7F..0x80 becomes two pieces of different length.
    for (const std::uint32_t max : {0x7Fu, 0x7FFu, 0xFFFFu}) {
      if (s <= max && e > max) {
        push_split(s, max, e);
        split = true;
        break;
      }
    }
    if (split) continue;
    if (e <= 0x7F) {
      out.push_back({ByteRange{static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(e)}});
      continue;
    }
    // Split until every continuation byte below the first differing one
    // spans its full range 80..BF.
    for (std::uint32_t i = 1; i < 4 && !split; ++i) {
      // The mask m covers the bits held by the last i bytes. If the ends differ above it, those
      // bytes must run from all zeros to all ones. For 0x1234..0x5678 with i = 1, the low bits
      // 0x34 are not zero, so 0x1234..0x123F is split off.
      const std::uint32_t m = (1u << (6 * i)) - 1;
      if ((s & ~m) != (e & ~m)) {
        if ((s & m) != 0) {
          push_split(s, s | m, e);
          split = true;
        } else if ((e & m) != m) {
          // The start is aligned but the end is not, so the incomplete tail becomes its own piece.
          // The subtraction cannot wrap, since e & ~m is greater than s & ~m here.
          push_split(s, (e & ~m) - 1, e);
          split = true;
        }
      }
    }
    if (split) continue;
    std::string a, b;
    append_utf8(&a, s);
    append_utf8(&b, e);
    Utf8Sequence seq;
    for (std::size_t k = 0; k < a.size(); ++k) {
      seq.push_back(ByteRange{static_cast<std::uint8_t>(a[k]), static_cast<std::uint8_t>(b[k])});
    }
    out.push_back(std::move(seq));
  }
  return out;
}

}  // namespace scrivel::fst::regex
