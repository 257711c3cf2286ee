// Fixed binary encodings of the engine's basic values (BinarySerializable):
//   u8/u16/u32/u64/i64/f64/u128  little-endian, 1/2/4/8/8/8/16 bytes
//   bool                          1 byte, 0 or 1
//   VInt / VIntU128               see vint.h
//   std::string (UTF-8)           VInt byte length, then the bytes
//   std::vector<T>                VInt element count, then the elements
//                                 (a byte string is a vector<uint8_t>)
//   std::pair<u32, u32>           the two values, 4 bytes each
// serialize(value, sink), deserialize<T>(source), num_bytes(value); sinks and
// sources are those of io.h. Malformed input throws IoError.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "scrivel/common/io.h"
#include "scrivel/common/vint.h"
#include "src/base/bytes.h"
#include "src/base/endian.h"

namespace scrivel::common {

template <typename T, typename Enable = void>
struct BinarySerializable;

template <typename T, typename W>
inline void serialize(const T& value, W&& out) {
  BinarySerializable<T>::serialize(value, out);
}

template <typename T, typename R>
inline T deserialize(R& in) {
  return BinarySerializable<T>::deserialize(in);
}

template <typename T>
inline std::uint64_t num_bytes(const T& value) {
  Counter counter;
  BinarySerializable<T>::serialize(value, counter);
  return counter.count;
}

// Throws InvalidData "stream did not contain valid UTF-8" unless `bytes` is UTF-8.
void check_utf8(Bytes bytes);

// Element counts read from the data reserve at most this many slots ahead, so a
// corrupt count cannot size an allocation before the input runs out.
inline constexpr std::size_t MAX_RESERVE_AHEAD = 4096;

template <typename T>
struct BinarySerializable<T, std::enable_if_t<std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                                              std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
                                              std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> ||
                                              std::is_same_v<T, u128>>> {
  template <typename W>
  static void serialize(T value, W& out) {
    std::uint8_t buf[sizeof(T)];
    ruvonex::base::store_le<T>(buf, value);
    write_all_to(out, Bytes(buf, sizeof(T)));
  }
  template <typename R>
  static T deserialize(R& in) {
    std::uint8_t buf[sizeof(T)];
    read_exact_from(in, std::span<std::uint8_t>(buf, sizeof(T)));
    return ruvonex::base::load_le<T>(buf);
  }
};

template <>
struct BinarySerializable<bool> {
  template <typename W>
  static void serialize(bool value, W& out) {
    const std::uint8_t byte = value ? 1 : 0;
    write_all_to(out, Bytes(&byte, 1));
  }
  template <typename R>
  static bool deserialize(R& in) {
    const auto byte = BinarySerializable<std::uint8_t>::deserialize(in);
    if (byte > 1) throw IoError(IoErrorKind::InvalidData, "invalid bool value on deserialization, data corrupted");
    return byte == 1;
  }
};

template <typename T>
struct BinarySerializable<T, std::enable_if_t<std::is_same_v<T, VInt> || std::is_same_v<T, VIntU128>>> {
  template <typename W>
  static void serialize(T value, W& out) {
    value.serialize(out);
  }
  template <typename R>
  static T deserialize(R& in) {
    return T::deserialize(in);
  }
};

// Reads up to `len` bytes; a length beyond the input yields what is there.
template <typename R>
inline std::string read_up_to(R& in, std::uint64_t len) {
  std::string out;
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(len, MAX_RESERVE_AHEAD)));
  std::size_t filled = 0;
  while (filled < len) {
    if (filled == out.size()) {
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(len, out.size() * 2)));
    }
    const std::size_t n = read_some_from(
        in, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()) + filled, out.size() - filled));
    if (n == 0) break;
    filled += n;
  }
  out.resize(filled);
  return out;
}

template <>
struct BinarySerializable<std::string> {
  template <typename W>
  static void serialize(std::string_view value, W& out) {
    VInt{value.size()}.serialize(out);
    write_all_to(out, ruvonex::base::bytes_of(value));
  }
  template <typename R>
  static std::string deserialize(R& in) {
    const std::uint64_t len = VInt::deserialize_u64(in);
    std::string text = read_up_to(in, len);
    // A length that runs past the input is damage, never a shorter string.
    if (text.size() != len) throw unexpected_eof();
    check_utf8(ruvonex::base::bytes_of(text));
    return text;
  }
};

// Borrowed strings serialize like owned ones.
template <>
struct BinarySerializable<std::string_view> {
  template <typename W>
  static void serialize(std::string_view value, W& out) {
    BinarySerializable<std::string>::serialize(value, out);
  }
};

template <typename T>
struct BinarySerializable<std::vector<T>> {
  template <typename W>
  static void serialize(const std::vector<T>& values, W& out) {
    VInt{values.size()}.serialize(out);
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      write_all_to(out, Bytes(values));
    } else {
      for (const T& v : values) BinarySerializable<T>::serialize(v, out);
    }
  }
  template <typename R>
  static std::vector<T> deserialize(R& in) {
    const std::uint64_t count = VInt::deserialize_u64(in);
    std::vector<T> values;
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      const std::string bytes = read_up_to(in, count);
      if (bytes.size() != count) throw unexpected_eof();
      values.assign(bytes.begin(), bytes.end());
    } else {
      values.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, MAX_RESERVE_AHEAD)));
      for (std::uint64_t i = 0; i < count; ++i) values.push_back(BinarySerializable<T>::deserialize(in));
    }
    return values;
  }
};

template <>
struct BinarySerializable<std::pair<std::uint32_t, std::uint32_t>> {
  template <typename W>
  static void serialize(const std::pair<std::uint32_t, std::uint32_t>& value, W& out) {
    BinarySerializable<std::uint32_t>::serialize(value.first, out);
    BinarySerializable<std::uint32_t>::serialize(value.second, out);
  }
  template <typename R>
  static std::pair<std::uint32_t, std::uint32_t> deserialize(R& in) {
    const auto first = BinarySerializable<std::uint32_t>::deserialize(in);
    return {first, BinarySerializable<std::uint32_t>::deserialize(in)};
  }
};

}  // namespace scrivel::common
