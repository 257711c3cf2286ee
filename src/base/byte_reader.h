// A bounded reader over a span of bytes: fixed-width little-endian values and
// byte runs, each read checked against the bytes that remain.
//
// Running out is reported through the caller's function, which receives what
// was wanted and must throw the caller's own error; the reader never reads
// past its span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "src/base/endian.h"

namespace ruvonex::base {

struct ShortRead {
  std::uint64_t wanted;  // bytes the read needed
  std::size_t position;  // where it started
  std::size_t size;      // bytes in the whole span
};

class ByteReader {
 public:
  // Must throw; the reader throws std::logic_error should it return.
  using OnShort = void (*)(const ShortRead&);

  ByteReader(std::span<const std::uint8_t> bytes, OnShort on_short, std::size_t position = 0)
      : bytes_(bytes), on_short_(on_short), pos_(position) {}
  ByteReader(std::span<const std::byte> bytes, OnShort on_short, std::size_t position = 0)
      : ByteReader(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                   on_short, position) {}

  // The next n bytes.
  std::span<const std::uint8_t> take(std::uint64_t n) {
    if (pos_ > bytes_.size() || bytes_.size() - pos_ < n) short_read(n);
    const auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }
  std::uint8_t u8() { return take(1)[0]; }
  std::uint16_t u16() { return le<std::uint16_t>(); }
  std::uint32_t u32() { return le<std::uint32_t>(); }
  std::uint64_t u64() { return le<std::uint64_t>(); }
  std::int32_t i32() { return le<std::int32_t>(); }
  float f32() { return le<float>(); }
  double f64() { return le<double>(); }

  std::size_t position() const { return pos_; }
  std::size_t size() const { return bytes_.size(); }
  std::size_t remaining() const { return pos_ < bytes_.size() ? bytes_.size() - pos_ : 0; }
  // The bytes not yet read, without reading them.
  std::span<const std::uint8_t> rest() const { return bytes_.subspan(pos_ < bytes_.size() ? pos_ : bytes_.size()); }
  // Reports a read of n bytes from here as short, as take(n) would.
  [[noreturn]] void short_read(std::uint64_t n) const {
    on_short_(ShortRead{n, pos_, bytes_.size()});
    throw std::logic_error("ByteReader: the short-read function returned");
  }

 private:
  template <class T>
  T le() {
    return load_le<T>(take(sizeof(T)).data());
  }

  std::span<const std::uint8_t> bytes_;
  OnShort on_short_;
  std::size_t pos_;  // next byte to read
};

}  // namespace ruvonex::base
