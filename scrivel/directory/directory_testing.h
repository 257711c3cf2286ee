// Test support for the directory tests: byte vectors from text and the whole
// content of a file slice.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "scrivel/common/file_slice.h"

namespace scrivel::directory::testing {

using ByteVec = std::vector<std::uint8_t>;

inline ByteVec bytes_of(std::string_view text) { return ByteVec(text.begin(), text.end()); }

inline ByteVec read_all(const common::FileSlice& slice) {
  const auto bytes = slice.read_bytes();
  return ByteVec(bytes.data(), bytes.data() + bytes.len());
}

}  // namespace scrivel::directory::testing
