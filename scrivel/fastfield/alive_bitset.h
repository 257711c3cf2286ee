// AliveBitSet: the documents of a segment that are not deleted, read in place
// from the segment's deletes file:
//
//   max_value: u32 LE (documents of the segment) | ceil(max_value / 64) words, u64 LE
//
// bit d % 64 of word d / 64 set = document d alive. Immutable; shared by the
// search threads.
#pragma once

#include <cstdint>

#include "scrivel/common/bitset.h"
#include "scrivel/common/shared_bytes.h"

namespace scrivel::fastfield {

class AliveBitSet {
 public:
  // Throws IoError(InvalidData) for fewer than 4 bytes or a word count other
  // than ceil(max_value / 64): a bit test must never reach past the file.
  static AliveBitSet open(common::SharedBytes bytes);
  // Over a set already in memory (an intersection of two alive sets, say),
  // whose words cover exactly its max_value.
  static AliveBitSet from_bitset(common::ReadOnlyBitSet bitset);

  // For a document below max_value.
  bool is_alive(std::uint32_t doc) const { return bitset_.contains(doc); }
  bool is_deleted(std::uint32_t doc) const { return !is_alive(doc); }
  std::uint64_t num_alive_docs() const { return num_alive_docs_; }
  const common::ReadOnlyBitSet& bitset() const { return bitset_; }

 private:
  AliveBitSet(std::uint64_t num_alive, common::ReadOnlyBitSet bitset)
      : num_alive_docs_(num_alive), bitset_(std::move(bitset)) {}

  std::uint64_t num_alive_docs_;  // set bits of all words
  common::ReadOnlyBitSet bitset_;
};

}  // namespace scrivel::fastfield
