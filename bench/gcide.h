// The GCIDE dictionary (Debian package dict-gcide), the benchmarks' corpus of
// English text: its compressed entries and its index of headwords.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline constexpr const char* GCIDE_TEXT = "/usr/share/dictd/gcide.dict.dz";
inline constexpr const char* GCIDE_INDEX = "/usr/share/dictd/gcide.index";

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
    return out;
  }();
  return text;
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
