// Little-endian loads and stores of fixed-width integers and floats.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ruvonex::base {

// memcpy allows p any alignment. No bytes are swapped, so the assertion refuses to build for a
// big-endian machine.
template <typename T>
inline T load_le(const std::uint8_t* p) {
  static_assert(std::endian::native == std::endian::little);
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

template <typename T>
inline void store_le(std::uint8_t* p, T v) {
  static_assert(std::endian::native == std::endian::little);
  std::memcpy(p, &v, sizeof(T));
}

// T comes from the argument and sets the width: a std::uint16_t appends two bytes, so callers must
// pass the exact type.
template <typename T>
inline void append_le(std::vector<std::uint8_t>* out, T v) {
  const std::size_t at = out->size();
  out->resize(at + sizeof(T));
  store_le(out->data() + at, v);
}

}  // namespace ruvonex::base
