// Builds FST bytes from keys inserted in strictly increasing byte order.
//
// Building is a stream: everything below the prefix that the last key shares
// with the next one is written as soon as the next key arrives, so memory is
// bounded by the longest key plus a fixed registry of recently written nodes
// (10,000 buckets of 2), through which equal suffixes are written once. The
// registry's size, hash and replacement order decide the exact bytes written.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "scrivel/common/io.h"
#include "scrivel/fst/node.h"
#include "src/base/bytes.h"

namespace scrivel::fst {

struct BuilderNode {
  bool is_final = false;
  Output final_output = 0;
  std::vector<Transition> trans;  // ascending input
  bool operator==(const BuilderNode&) const = default;
};

// The map builder: each key carries a 64-bit output.
class MapBuilder {
 public:
  // A builder that writes to `sink`, which must outlive it; the 16-byte
  // header is written at once. Errors of the sink pass through unchanged.
  explicit MapBuilder(common::Write* sink);
  // A builder over an in-memory buffer; into_inner() returns the bytes.
  static MapBuilder memory();

  MapBuilder(MapBuilder&&) noexcept;
  MapBuilder& operator=(MapBuilder&&) noexcept;
  ~MapBuilder();

  // Throws Error DuplicateKey / OutOfOrder (the builder is then unchanged and
  // takes further keys) or the sink's error (the builder is then unusable).
  void insert(std::span<const std::uint8_t> key, std::uint64_t value);
  void insert(std::string_view key, std::uint64_t value) {
    insert(ruvonex::base::bytes_of(key), value);
  }
  template <typename Range>
  void extend_iter(const Range& pairs) {
    for (const auto& [key, value] : pairs) insert(key, value);
  }

  // Number of keys inserted so far.
  std::uint64_t len() const;
  // Bytes produced so far (header and compiled nodes).
  std::uint64_t bytes_written() const;

  // Writes the pending nodes, the root and the footer and flushes the sink.
  // For a memory builder, returns the FST bytes; for a sink builder, an
  // empty vector. The builder is spent afterwards.
  std::vector<std::uint8_t> into_inner();

 private:
  class Builder;
  explicit MapBuilder(std::unique_ptr<Builder> b);
  std::unique_ptr<Builder> b_;
};

}  // namespace scrivel::fst
