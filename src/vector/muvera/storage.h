// MultiVecStorage: the token vectors of every record of a multi-vector store,
// indexed by record slot.
//
// All tokens lie back to back in one flat float list; entry s of the offset
// list gives the first token row and the token count of slot s. Tokens are
// read back as views into that list, without copying. Slots are append-only:
// a replaced or deleted record keeps its rows until compact() re-lays them.
//
// Byte forms (inside the main file; little-endian):
//   vectors_to_bytes: every float of the flat list, 4 bytes each, in order.
//   offsets_to_bytes: per slot, 6 bytes: u32 start row, u16 token count.
//
// Not synchronised: the store guards it with its own read-write lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "src/vector/muvera/tokens.h"

namespace ruvonex::vector::muvera::storage {

// Largest number of tokens one slot can hold (its count is 16 bits).
inline constexpr std::size_t MAX_TOKENS_PER_SLOT = 65'535;

struct TokenRange {
  std::uint32_t start;  // first token row of the slot
  std::uint16_t count;  // number of token rows

  friend bool operator==(const TokenRange&, const TokenRange&) = default;
};

class MultiVecStorage {
 public:
  // Empty storage for tokens of `dim` floats. Throws StoreError when dim is 0.
  explicit MultiVecStorage(std::size_t dim);

  // Throws the StoreError that add(tokens) would throw, changing nothing:
  // "Token {} has dimension {} but expected {}", "Multi-vector slot overflow
  // (>4B docs)", "Multi-vector offset overflow", "Token count overflow (>65K
  // tokens per doc)". A store calls it before it writes anything else of an
  // item, so that a refused item leaves nothing behind.
  void check_add(std::span<const TokenView> tokens) const;

  // Appends the tokens as a new slot and returns that slot. Throws what
  // check_add throws, and then nothing has changed.
  std::uint32_t add(std::span<const TokenView> tokens);

  // Views of the slot's token rows in stored order (possibly none), or
  // nothing when the slot has no entry. Valid until the next add or compact.
  std::optional<std::vector<TokenView>> get_tokens(std::uint32_t slot) const;

  // Re-lays the tokens for renumbered slots: slot s′ = old_to_new[s] gets the
  // rows of old slot s, in ascending order of s′. Old slots outside the map
  // are dropped; new slots up to the largest s′ that receive nothing get an
  // empty entry. An empty map empties the storage.
  void compact(const std::unordered_map<std::uint32_t, std::uint32_t>& old_to_new);

  std::vector<std::uint8_t> vectors_to_bytes() const;
  std::vector<std::uint8_t> offsets_to_bytes() const;

  // The storage written by vectors_to_bytes and offsets_to_bytes, for tokens
  // of `dim` floats. Throws StoreError when a blob's length is not a whole
  // number of items, the floats are not whole tokens, or an entry points past
  // the stored tokens.
  static MultiVecStorage from_bytes(std::span<const std::uint8_t> vector_bytes,
                                    std::span<const std::uint8_t> offset_bytes, std::size_t dim);

  std::size_t dim() const { return dim_; }
  // Number of slots with an entry.
  std::size_t len() const { return offsets_.size(); }
  const std::vector<float>& vectors() const { return vectors_; }
  const std::vector<TokenRange>& offsets() const { return offsets_; }

 private:
  std::vector<float> vectors_;       // all token rows, dim_ floats each
  std::vector<TokenRange> offsets_;  // one entry per slot
  std::size_t dim_;                  // floats per token row, at least 1
};

}  // namespace ruvonex::vector::muvera::storage
