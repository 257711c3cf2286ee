// Views of text as bytes and of bytes as text, for the interfaces that key,
// store or compare raw bytes. Neither copies: the view lives as long as its
// source.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ruvonex::base {

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace ruvonex::base
