// The GCIDE dictionary (Debian package dict-gcide), the benchmarks' corpus of
// English text: its compressed entries and its index of headwords.
#pragma once

#include <cstdio>
#include <string>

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

// The message a benchmark skips with when the dictionary is missing; `what`
// names what it could not build ("words", "text").
inline std::string gcide_missing(const std::string& what) {
  return "GCIDE " + what + " not found: install dict-gcide (" + GCIDE_TEXT + ")";
}

}  // namespace bench
