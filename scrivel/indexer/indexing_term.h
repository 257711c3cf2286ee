// IndexingTerm: the reusable key under which the segment writer records a
// term in its in-memory index. Bytes 0 to 3 hold the field id (u32
// big-endian); the value part follows, in the same order-preserving encodings
// as the dictionary terms (schema/term.h) but without a type code, which the
// field's type fixes. A JSON field's value part is the path id (u32
// big-endian), the leaf's type code and its value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scrivel/common/datetime.h"
#include "scrivel/common/io.h"
#include "scrivel/common/num_mapping.h"
#include "scrivel/schema/field.h"
#include "scrivel/schema/field_type.h"
#include "scrivel/schema/ip_addr_options.h"

namespace scrivel::indexer {

class IndexingTerm {
 public:
  // Four zero bytes, room for 16 more.
  IndexingTerm() : bytes_(4, 0) { bytes_.reserve(20); }

  void clear_with_field(schema::Field field) {
    bytes_.resize(4);
    put_u32(0, field.field_id());
  }
  void truncate_value_bytes(std::size_t len) { bytes_.resize(4 + len); }
  void append_bytes(common::Bytes bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void append_u32(std::uint32_t v) {
    bytes_.resize(bytes_.size() + 4);
    put_u32(bytes_.size() - 4, v);
  }

  void set_u64(std::uint64_t v) {
    bytes_.resize(4);
    append_u64(v);
  }
  void set_i64(std::int64_t v) { set_u64(common::i64_to_u64(v)); }
  void set_f64(double v) { set_u64(common::f64_to_u64(v)); }
  void set_bool(bool v) { set_u64(v ? 1 : 0); }
  void set_bytes(common::Bytes bytes) {
    bytes_.resize(4);
    append_bytes(bytes);
  }
  void set_ip_addr(const schema::Ipv6Addr& ip) { set_bytes(ip); }

  // A JSON leaf: its type code, then its 8-byte value.
  void append_type_and_u64(schema::Type type, std::uint64_t v) {
    bytes_.push_back(type.to_code());
    append_u64(v);
  }
  void append_type_code(schema::Type type) { bytes_.push_back(type.to_code()); }

  // The whole key; index_text appends tokens to it and cuts them off again.
  std::vector<std::uint8_t>& bytes_mut() { return bytes_; }
  common::Bytes bytes() const { return bytes_; }
  // The bytes after the field id.
  common::Bytes value_bytes() const { return common::Bytes(bytes_).subspan(4); }

 private:
  void put_u32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  }
  void append_u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
  }

  std::vector<std::uint8_t> bytes_;
};

}  // namespace scrivel::indexer
