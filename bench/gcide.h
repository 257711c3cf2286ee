// The GCIDE dictionary (Debian package dict-gcide), the benchmarks' corpus of
// English text: its compressed entries and its index of headwords.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "src/base/utf8.h"

namespace bench {

inline constexpr const char* GCIDE_TEXT = "/usr/share/dictd/gcide.dict.dz";
inline constexpr const char* GCIDE_INDEX = "/usr/share/dictd/gcide.index";

// The text is UTF-8 but for a few stray Latin-1 bytes, which the engine's
// documents refuse: each byte that starts no well-formed sequence becomes
// '?', so every benchmark and every peer reads the same valid text.
inline void mend_stray_bytes(std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (lead < 0x80 || (i + len <= text.size() && ruvonex::base::is_valid_utf8(std::string_view(text).substr(i, len)))) {
      i += len;
    } else {
      text[i++] = '?';
    }
  }
}

// The entries' text (about 40 MB), read once; empty when the package is
// not installed.
inline const std::string& gcide_text() {
  static const std::string text = [] {
    std::string out;
    if (std::FILE* probe = std::fopen(GCIDE_TEXT, "rb")) {
      std::fclose(probe);
    } else {
      return out;
    }
    std::FILE* in = popen((std::string("zcat ") + GCIDE_TEXT).c_str(), "r");
    if (!in) return out;
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), in)) > 0) out.append(buf, n);
    pclose(in);
    mend_stray_bytes(out);
    return out;
  }();
  return text;
}

// A number of the dictionary index: base 64, most significant digit first.
inline std::uint64_t dict_number(std::string_view digits) {
  static constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uint64_t v = 0;
  for (const char c : digits) v = v * 64 + ALPHABET.find(c);
  return v;
}

// One line of the index: a headword and where its entry lies in the text.
struct GcideIndexRow {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string headword;
};

// The index lines in text order (by offset, then length, then headword);
// empty when the package is not installed. Several headwords may share one
// entry.
inline std::vector<GcideIndexRow> gcide_index() {
  std::vector<GcideIndexRow> rows;
  std::ifstream in(GCIDE_INDEX);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string head, start, len;
    if (!std::getline(fields, head, '\t') || !std::getline(fields, start, '\t') ||
        !std::getline(fields, len, '\t')) {
      continue;
    }
    rows.push_back({dict_number(start), dict_number(len), std::move(head)});
  }
  std::sort(rows.begin(), rows.end(), [](const GcideIndexRow& a, const GcideIndexRow& b) {
    return std::tie(a.offset, a.length, a.headword) < std::tie(b.offset, b.length, b.headword);
  });
  return rows;
}

// Every distinct entry of the dictionary (about 126,000, 40 MB), in text
// order, as views into gcide_text(); empty when the package is not installed.
inline const std::vector<std::string_view>& gcide_entries() {
  static const std::vector<std::string_view> entries = [] {
    std::vector<std::string_view> out;
    const std::string_view text = gcide_text();
    std::uint64_t last_offset = 0, last_length = 0;
    for (const GcideIndexRow& row : gcide_index()) {
      if (!out.empty() && row.offset == last_offset && row.length == last_length) continue;
      if (row.offset > text.size() || row.length > text.size() - row.offset) continue;
      out.push_back(text.substr(row.offset, row.length));
      last_offset = row.offset;
      last_length = row.length;
    }
    return out;
  }();
  return entries;
}

// The distinct words of the entries' text: every maximal run of ASCII
// letters, lower-cased, sorted (about 217,000); empty without the package.
inline const std::vector<std::string>& gcide_words() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    std::string cur;
    for (const char byte : gcide_text()) {
      const auto c = static_cast<unsigned char>(byte);
      if (std::isalpha(c) && c < 0x80) {
        cur += static_cast<char>(std::tolower(c));
      } else if (!cur.empty()) {
        out.push_back(cur);
        cur.clear();
      }
    }
    if (!cur.empty()) out.push_back(cur);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return list;
}

// The message a benchmark skips with when the dictionary is missing; `what`
// names what it could not build ("words", "text").
inline std::string gcide_missing(const std::string& what) {
  return "GCIDE " + what + " not found: install dict-gcide (" + GCIDE_TEXT + ")";
}

}  // namespace bench
