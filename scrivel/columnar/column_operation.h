// The operation log of a column being written: NewDoc(row) and Value(v)
// records in a memory arena. One record is a metadata byte (bit 6: value,
// bits 0-5: payload length) and the payload, numbers in their fewest
// little-endian bytes:
//
//   NewDoc(d)              n          d
//   Value(UnorderedId u)   0x40 + n   u
//   Value(bool)            0x41       0 or 1
//   Value(IPv6)            0x50       16 octets, network order
//   Value(I64 v)           0x41 + n   type 0, zig-zag of v
//   Value(U64 v)           0x41 + n   type 1, v
//   Value(F64 f)           0x49       type 2, the 8 bytes of f
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

#include "scrivel/columnar/column_type.h"
#include "scrivel/columnar/column_values.h"
#include "scrivel/common/panic.h"

namespace scrivel::columnar {

class NumericalValue {
 public:
  NumericalValue() : NumericalValue(NumericalType::I64, 0) {}
  static NumericalValue from_i64(std::int64_t v) { return NumericalValue(NumericalType::I64, static_cast<std::uint64_t>(v)); }
  static NumericalValue from_u64(std::uint64_t v) { return NumericalValue(NumericalType::U64, v); }
  static NumericalValue from_f64(double v) { return NumericalValue(NumericalType::F64, std::bit_cast<std::uint64_t>(v)); }
  NumericalType numerical_type() const { return type_; }
  std::int64_t as_i64() const { return static_cast<std::int64_t>(bits_); }
  std::uint64_t as_u64() const { return bits_; }
  double as_f64() const { return std::bit_cast<double>(bits_); }
  // "I64(-1)", "U64(3)", "F64(1.5)"
  std::string debug() const;
  friend bool operator==(const NumericalValue&, const NumericalValue&) = default;

 private:
  NumericalValue(NumericalType type, std::uint64_t bits) : type_(type), bits_(bits) {}
  NumericalType type_;
  std::uint64_t bits_;  // the value's two's-complement or IEEE-754 bits
};

// One encoded record, built before it is appended in one piece.
struct MiniBuffer {
  std::uint8_t bytes[17];
  std::uint8_t len = 0;
  std::span<const std::uint8_t> as_slice() const { return {bytes, len}; }
};

// Fewest little-endian bytes of v at `dst`; returns their count.
inline std::uint8_t put_minimal(std::uint64_t v, std::uint8_t* dst) {
  std::uint8_t n = 0;
  while (v != 0) {
    dst[n++] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return n;
}

inline MiniBuffer encode_new_doc(std::uint32_t doc) {
  MiniBuffer b;
  const std::uint8_t n = put_minimal(doc, b.bytes + 1);
  b.bytes[0] = n;
  b.len = static_cast<std::uint8_t>(1 + n);
  return b;
}

inline MiniBuffer encode_value(std::uint32_t unordered_id) {
  MiniBuffer b;
  const std::uint8_t n = put_minimal(unordered_id, b.bytes + 1);
  b.bytes[0] = static_cast<std::uint8_t>(0x40 | n);
  b.len = static_cast<std::uint8_t>(1 + n);
  return b;
}

inline MiniBuffer encode_value(bool v) {
  MiniBuffer b;
  b.bytes[0] = 0x41;
  b.bytes[1] = v ? 1 : 0;
  b.len = 2;
  return b;
}

inline MiniBuffer encode_value(const Ipv6Addr& ip) {
  MiniBuffer b;
  b.bytes[0] = 0x50;
  std::memcpy(b.bytes + 1, ip.octets.data(), 16);
  b.len = 17;
  return b;
}

inline MiniBuffer encode_value(const NumericalValue& v) {
  MiniBuffer b;
  b.bytes[1] = static_cast<std::uint8_t>(v.numerical_type());
  std::uint8_t n;
  switch (v.numerical_type()) {
    case NumericalType::I64: {
      const std::int64_t x = v.as_i64();
      n = put_minimal((static_cast<std::uint64_t>(x) << 1) ^ static_cast<std::uint64_t>(x >> 63), b.bytes + 2);
      break;
    }
    case NumericalType::U64: n = put_minimal(v.as_u64(), b.bytes + 2); break;
    default:
      for (int i = 0; i < 8; ++i) b.bytes[2 + i] = static_cast<std::uint8_t>(v.as_u64() >> (8 * i));
      n = 8;
      break;
  }
  b.bytes[0] = static_cast<std::uint8_t>(0x40 | (1 + n));
  b.len = static_cast<std::uint8_t>(2 + n);
  return b;
}

// Decodes a log. `Value` is std::uint32_t (an UnorderedId), bool, Ipv6Addr or
// NumericalValue. The log is written only by the column writer; a malformed
// one is a broken invariant and stops the operation.
template <typename Value>
class OperationIterator {
 public:
  explicit OperationIterator(std::span<const std::uint8_t> log) : log_(log) {}
  // False at the end; otherwise sets either *new_doc (is_new_doc) or *value.
  bool next(bool* is_new_doc, std::uint32_t* new_doc, Value* value) {
    if (log_.empty()) return false;
    const std::uint8_t meta = log_[0];
    if (meta & 0x80) common::panic("Invalid op metadata byte");
    const std::size_t len = meta & 0x3F;
    if (1 + len > log_.size()) common::panic("Invalid op metadata byte");
    const std::span<const std::uint8_t> payload = log_.subspan(1, len);
    log_ = log_.subspan(1 + len);
    if (!(meta & 0x40)) {
      *is_new_doc = true;
      *new_doc = static_cast<std::uint32_t>(read_minimal(payload, 4));
      return true;
    }
    *is_new_doc = false;
    *value = decode(payload);
    return true;
  }

 private:
  static std::uint64_t read_minimal(std::span<const std::uint8_t> p, std::size_t max) {
    if (p.size() > max) common::panic("Invalid op payload");
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < p.size(); ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
  }
  static Value decode(std::span<const std::uint8_t> p) {
    if constexpr (std::is_same_v<Value, std::uint32_t>) {
      return static_cast<std::uint32_t>(read_minimal(p, 4));
    } else if constexpr (std::is_same_v<Value, bool>) {
      return !p.empty() && p[0] == 1;
    } else if constexpr (std::is_same_v<Value, Ipv6Addr>) {
      if (p.size() != 16) common::panic("Invalid op payload");
      Ipv6Addr ip;
      std::memcpy(ip.octets.data(), p.data(), 16);
      return ip;
    } else {
      if (p.empty()) common::panic("Invalid op payload");
      const std::uint64_t raw = read_minimal(p.subspan(1), 8);
      switch (p[0]) {
        case 0: return NumericalValue::from_i64(static_cast<std::int64_t>(raw >> 1) ^ -static_cast<std::int64_t>(raw & 1));
        case 1: return NumericalValue::from_u64(raw);
        case 2: return NumericalValue::from_f64(std::bit_cast<double>(raw));
        default: common::panic("Invalid op numerical type");
      }
    }
  }
  std::span<const std::uint8_t> log_;
};

}  // namespace scrivel::columnar
