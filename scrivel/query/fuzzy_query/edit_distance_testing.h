// For tests and benchmarks of fuzzy matching: a plain edit-distance
// reference over code points and a list of dictionary words.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "scrivel/fst/regex/unicode.h"
#include "scrivel/tokenizer/unicode.h"

namespace scrivel::query::fuzzy_query::testing {

inline std::vector<std::uint32_t> decode(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (std::size_t offset = 0; offset < text.size();) {
    out.push_back(static_cast<std::uint32_t>(tokenizer::next_code_point(text, &offset)));
  }
  return out;
}

inline std::string encode(const std::vector<std::uint32_t>& chars) {
  std::string out;
  for (const std::uint32_t c : chars) fst::regex::append_utf8(&out, c);
  return out;
}

// The restricted edit distance (insert, delete, replace; with `swaps`, an
// adjacent transposition also costs one), by the full table. In prefix mode,
// the smallest distance from any beginning of `key` (as code points).
inline std::uint32_t edit_distance(const std::vector<std::uint32_t>& key, const std::vector<std::uint32_t>& text,
                                   bool swaps, bool prefix) {
  const std::size_t n = key.size();
  const std::size_t m = text.size();
  std::vector<std::vector<std::uint32_t>> t(n + 1, std::vector<std::uint32_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) t[i][0] = static_cast<std::uint32_t>(i);
  for (std::size_t j = 0; j <= m; ++j) t[0][j] = static_cast<std::uint32_t>(j);
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      std::uint32_t v = std::min({t[i - 1][j] + 1, t[i][j - 1] + 1, t[i - 1][j - 1] + (key[i - 1] == text[j - 1] ? 0 : 1)});
      if (swaps && i > 1 && j > 1 && key[i - 1] == text[j - 2] && key[i - 2] == text[j - 1]) {
        v = std::min(v, t[i - 2][j - 2] + 1);
      }
      t[i][j] = v;
    }
  }
  if (!prefix) return t[n][m];
  std::uint32_t best = t[0][m];
  for (std::size_t i = 1; i <= n; ++i) best = std::min(best, t[i][m]);
  return best;
}

// Up to `limit` lower-case ASCII headwords of the GCIDE dictionary, spread
// over the whole list; none when the dictionary is not installed.
inline std::vector<std::string> dictionary_words(std::size_t limit) {
  std::ifstream in("/usr/share/dictd/gcide.index");
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) {
    const std::string word = line.substr(0, line.find('\t'));
    if (word.empty() || word.size() > 20) continue;
    if (!std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; })) continue;
    all.push_back(word);
  }
  all.erase(std::unique(all.begin(), all.end()), all.end());
  if (all.size() <= limit) return all;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < limit; ++i) out.push_back(all[i * all.size() / limit]);
  return out;
}

// Random lower-case words, for machines without the dictionary.
inline std::vector<std::string> generated_words(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string w(2 + rng() % 10, 'a');
    for (char& c : w) c = static_cast<char>('a' + rng() % 12);
    out.push_back(w);
  }
  return out;
}

}  // namespace scrivel::query::fuzzy_query::testing
