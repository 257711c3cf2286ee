#include "scrivel/fst/error.h"

namespace scrivel::fst {
namespace {

// Structural UTF-8 validity: no overlongs, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::string format_bytes(std::span<const std::uint8_t> bytes) {
  if (is_utf8(bytes)) return std::string(bytes.begin(), bytes.end());
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

Error Error::version(std::uint64_t expected, std::uint64_t got) {
  return Error(ErrorKind::Version,
               "Error opening FST: expected API version " + std::to_string(expected) +
                   ", got API version " + std::to_string(got) +
                   ".\nThe data is either not an FST, or it was written by a version of the\n"
                   "FST format this reader does not know. Either use a reader that knows\n"
                   "that version, or regenerate the FST.");
}

Error Error::format() {
  return Error(ErrorKind::Format,
               "Error opening FST: An unknown error occurred. This usually means you're trying\n"
               "to read data that isn't actually an encoded FST.");
}

Error Error::duplicate_key(std::span<const std::uint8_t> got) {
  return Error(ErrorKind::DuplicateKey, "Error inserting duplicate key: " + format_bytes(got) + ".");
}

Error Error::out_of_order(std::span<const std::uint8_t> previous,
                          std::span<const std::uint8_t> got) {
  return Error(ErrorKind::OutOfOrder, "Error inserting out-of-order key: " + format_bytes(got) +
                                          ". (Previous key was " + format_bytes(previous) +
                                          ".) Keys must be\ninserted in lexicographic order.");
}

Error Error::wrong_type(std::uint64_t expected, std::uint64_t got) {
  return Error(ErrorKind::WrongType, "Error opening FST: expected type " +
                                         std::to_string(expected) + ", got type " +
                                         std::to_string(got) + ".");
}

std::string Error::debug() const { return "Fst(" + std::string(what()) + ")"; }

}  // namespace scrivel::fst
