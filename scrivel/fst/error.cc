/*
 * Turns each failure of the builder or reader into an Error whose kind is for code and whose text
 * is for people. Keys pass through format_bytes on their way into a message, and debug() wraps the
 * finished text. The builder tests compare several of these texts exactly, line breaks included.
 */
#include "scrivel/fst/error.h"

#include "scrivel/common/serialize.h"

namespace scrivel::fst {

// One invalid byte switches the whole key to the decimal form: 'a' followed by 0xFF becomes "[97,
// 255]". An empty key is valid UTF-8 and yields an empty string, not "[]".
std::string format_bytes(std::span<const std::uint8_t> bytes) {
  try {
    common::check_utf8(bytes);
    return std::string(bytes.begin(), bytes.end());
  } catch (const common::IoError&) {
  }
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

// The previous key comes first in the parameters but second in the message. Both have the same
// type, so swapped arguments would still compile.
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
