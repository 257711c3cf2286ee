// Reading FST bytes in place: open, look keys up, walk nodes, and stream keys
// in ascending order within bounds, filtered by an automaton.
//
// An Fst shares its bytes (a SharedBytes buffer, e.g. read from a file slice,
// or an owned vector) and never changes after opening; any
// number of threads may read it at once. Opening checks only the header and
// footer; every node is checked as it is decoded, and damaged bytes that pass
// the open checks make get() and streams throw Error (Format) instead of
// reading outside the data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "scrivel/common/shared_bytes.h"
#include "scrivel/fst/automaton.h"
#include "scrivel/fst/builder.h"
#include "scrivel/fst/error.h"
#include "scrivel/fst/node.h"

namespace scrivel::fst {

struct FstMeta {
  std::uint64_t version = 0;
  Addr root_addr = 0;
  std::uint64_t ty = 0;
  std::uint64_t len = 0;  // number of keys
};

template <Automaton A>
class StreamBuilder;

class Fst {
 public:
  // Throw Error: Format for fewer than 32 bytes or a root address of 0 in
  // more than 32 bytes; Version (expected 2) for a version other than 1 or 2.
  explicit Fst(common::SharedBytes bytes);
  explicit Fst(std::vector<std::uint8_t> bytes)
      : Fst(common::SharedBytes::from_vec(std::move(bytes))) {}

  // Builds an FST in memory from (key, value) pairs in strictly increasing
  // key order and opens it; the builder's errors pass through.
  template <typename Range>
  static Fst from_iter(const Range& pairs);

  const FstMeta& meta() const { return meta_; }
  std::span<const std::uint8_t> as_bytes() const { return data_.as_slice(); }
  std::uint64_t len() const { return meta_.len; }

  std::optional<Output> get(std::span<const std::uint8_t> key) const;
  std::optional<Output> get(std::string_view key) const {
    return get(ruvonex::base::bytes_of(key));
  }

  Node root() const { return node(meta_.root_addr); }
  Node node(Addr addr) const { return Node::decode(data_.as_slice(), meta_.version, addr); }
  // The output of the empty key, when it is a key.
  std::optional<Output> empty_final_output() const;

  // All keys, or those an automaton accepts; narrow with ge/gt/le/lt.
  StreamBuilder<AlwaysMatch> range() const;
  // `aut` must outlive the builder and its stream.
  template <Automaton A>
  StreamBuilder<A> search(const A& aut) const;
  template <Automaton A>
  StreamBuilder<A> search(const A&& aut) const = delete;  // would dangle

 private:
  void open();

  common::SharedBytes data_;
  FstMeta meta_;
};

// The map view of an FST: every key carries a 64-bit value.
using Map = Fst;

}  // namespace scrivel::fst

#include "scrivel/fst/stream.h"
#include "src/base/bytes.h"

namespace scrivel::fst {

inline StreamBuilder<AlwaysMatch> Fst::range() const {
  static const AlwaysMatch always;
  return StreamBuilder<AlwaysMatch>(*this, always);
}

template <typename Range>
Fst Fst::from_iter(const Range& pairs) {
  MapBuilder b = MapBuilder::memory();
  b.extend_iter(pairs);
  return Fst(b.into_inner());
}

template <Automaton A>
StreamBuilder<A> Fst::search(const A& aut) const {
  return StreamBuilder<A>(*this, aut);
}

}  // namespace scrivel::fst
