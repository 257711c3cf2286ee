// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// Every reader of stored or received text checks it this one way.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ruvonex::base {

// Whether `bytes` is entirely well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Whether every byte of `bytes` is below 0x80 (so also well-formed UTF-8).
// Inline: it runs once per short text converted, where a call would cost as
// much as the test.
inline bool is_ascii(std::string_view bytes) noexcept {
  unsigned char seen = 0;
  for (const char c : bytes) seen |= static_cast<unsigned char>(c);
  return seen < 0x80;
}

// For a non-empty `bytes`: the length (1 to 4) of the well-formed sequence
// that starts it; when that sequence is ill-formed, minus the length (at
// least 1) of its longest prefix that could still begin one, the run a lossy
// decoder replaces with a single U+FFFD.
int utf8_sequence(std::span<const std::uint8_t> bytes);

}  // namespace ruvonex::base
