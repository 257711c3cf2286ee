/*
 * Keeps the floats of all slots in one list and finds them through a per-slot entry of start row
 * and count. add runs check_add before it touches either list, so the casts to 32 and 16 bits
 * cannot lose digits. get_tokens turns an entry into views, and compact builds both lists anew
 * before replacing the old ones. from_bytes checks each entry against the row count, because
 * get_tokens relies on entries lying inside the list.
 */
#include "src/vector/muvera/storage.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>

#include "src/vector/error/store_error.h"

namespace ruvonex::vector::muvera::storage {
namespace {

using error::StoreError;

constexpr std::size_t FLOAT_BYTES = 4;
// Packed size of an entry, 4 + 2. It is not sizeof(TokenRange), which alignment normally pads to
// 8.
constexpr std::size_t ENTRY_BYTES = 6;
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

static_assert(std::endian::native == std::endian::little,
              "the byte forms are written by copying little-endian values");

}  // namespace

MultiVecStorage::MultiVecStorage(std::size_t dim) : dim_(dim) {
  // Row counts are found by dividing by dim_, so zero must never get past construction.
  if (dim == 0) throw StoreError("Token dimension must be at least 1");
}

// The order decides which error is reported when several apply: token dimensions come first, the
// token count last.
void MultiVecStorage::check_add(std::span<const TokenView> tokens) const {
  check_token_dimensions(tokens, dim_);
  if (offsets_.size() > U32_MAX) throw StoreError("Multi-vector slot overflow (>4B docs)");
  // Only the first row of the new slot has to fit in 32 bits, so the rows already stored are
  // tested, without the new tokens.
  if (vectors_.size() / dim_ > U32_MAX) throw StoreError("Multi-vector offset overflow");
  if (tokens.size() > MAX_TOKENS_PER_SLOT) {
    throw StoreError("Token count overflow (>65K tokens per doc)");
  }
}

std::uint32_t MultiVecStorage::add(std::span<const TokenView> tokens) {
  check_add(tokens);
  const auto slot = static_cast<std::uint32_t>(offsets_.size());
  // Must be taken before the rows are appended; afterwards the size would give the end of the
  // slot, not its start.
  const auto start = static_cast<std::uint32_t>(vectors_.size() / dim_);
  // No exact reserve here: it would defeat the list's geometric growth and
  // make a run of adds copy every stored float each time.
  for (const TokenView token : tokens) vectors_.insert(vectors_.end(), token.begin(), token.end());
  offsets_.push_back({start, static_cast<std::uint16_t>(tokens.size())});
  return slot;
}

std::optional<std::vector<TokenView>> MultiVecStorage::get_tokens(std::uint32_t slot) const {
  if (slot >= offsets_.size()) return std::nullopt;
  const TokenRange range = offsets_[slot];
  std::vector<TokenView> views;
  views.reserve(range.count);
  // Start is widened to size_t below, so the row sum and the product with dim_ do not wrap at 32
  // bits. With dim 2, the entry (2, 1) yields the two floats from index 4.
  const std::span<const float> all(vectors_);
  for (std::size_t t = 0; t < range.count; ++t) {
    views.push_back(all.subspan((std::size_t{range.start} + t) * dim_, dim_));
  }
  return views;
}

// Expects distinct new slots: if two old slots shared one, the rows of both would be copied but
// only one entry would survive.
void MultiVecStorage::compact(const std::unordered_map<std::uint32_t, std::uint32_t>& old_to_new) {
  if (old_to_new.empty()) {
    vectors_.clear();
    offsets_.clear();
    return;
  }
  std::uint32_t max_new = 0;
  std::vector<std::tuple<std::uint32_t, TokenRange>> moves;  // (new slot, old range)
  moves.reserve(old_to_new.size());
  for (const auto& [old_slot, new_slot] : old_to_new) {
    // Counts even when the old slot does not exist, so its new slot still gets an empty entry.
    max_new = std::max(max_new, new_slot);
    if (old_slot < offsets_.size()) moves.emplace_back(new_slot, offsets_[old_slot]);
  }
  // The map has no defined order; sorting makes the layout depend on the new slots alone.
  std::sort(moves.begin(), moves.end(),
            [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });

  std::size_t kept_floats = 0;
  for (const auto& [new_slot, range] : moves) kept_floats += std::size_t{range.count} * dim_;
  std::vector<float> vectors;
  vectors.reserve(kept_floats);
  // Starts with every entry empty, so that gaps in the new numbering read back as zero tokens.
  std::vector<TokenRange> offsets(std::size_t{max_new} + 1, TokenRange{0, 0});
  for (const auto& [new_slot, range] : moves) {
    const auto start = static_cast<std::uint32_t>(vectors.size() / dim_);
    const auto first = vectors_.begin() + static_cast<std::ptrdiff_t>(range.start * dim_);
    vectors.insert(vectors.end(), first, first + static_cast<std::ptrdiff_t>(range.count * dim_));
    offsets[new_slot] = {start, range.count};
  }
  // Replaced only now, since the loop above still reads the old rows.
  vectors_ = std::move(vectors);
  offsets_ = std::move(offsets);
}

std::vector<std::uint8_t> MultiVecStorage::vectors_to_bytes() const {
  std::vector<std::uint8_t> bytes(vectors_.size() * FLOAT_BYTES);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), vectors_.data(), bytes.size());
  return bytes;
}

std::vector<std::uint8_t> MultiVecStorage::offsets_to_bytes() const {
  std::vector<std::uint8_t> bytes(offsets_.size() * ENTRY_BYTES);
  std::uint8_t* out = bytes.data();
  for (const TokenRange& range : offsets_) {
    // Copied field by field to keep padding bytes out of the stored form.
    std::memcpy(out, &range.start, 4);
    std::memcpy(out + 4, &range.count, 2);
    out += ENTRY_BYTES;
  }
  return bytes;
}

MultiVecStorage MultiVecStorage::from_bytes(std::span<const std::uint8_t> vector_bytes,
                                            std::span<const std::uint8_t> offset_bytes,
                                            std::size_t dim) {
  if (vector_bytes.size() % FLOAT_BYTES != 0) {
    throw StoreError("Vector bytes not aligned to f32");
  }
  if (offset_bytes.size() % ENTRY_BYTES != 0) {
    throw StoreError("Offset bytes not aligned to (u32, u16)");
  }
  const std::size_t float_count = vector_bytes.size() / FLOAT_BYTES;
  // The test for zero comes first, so the remainder is never taken by zero.
  if (float_count > 0 && (dim == 0 || float_count % dim != 0)) {
    throw StoreError("Vector count " + std::to_string(float_count) +
                     " not divisible by dimension " + std::to_string(dim));
  }
  // Must precede the division below: with no floats and dim 0 the check above passes, and this
  // constructor throws instead.
  MultiVecStorage storage(dim);
  // The entry check adds in 64 bits: start 4294967295 plus count 1 gives 4294967296, where 32 bits
  // would wrap to 0 and pass. An empty entry may start exactly at token_rows.
  const std::uint64_t token_rows = float_count / dim;

  storage.offsets_.resize(offset_bytes.size() / ENTRY_BYTES);
  for (std::size_t slot = 0; slot < storage.offsets_.size(); ++slot) {
    const std::uint8_t* in = offset_bytes.data() + slot * ENTRY_BYTES;
    TokenRange& range = storage.offsets_[slot];
    std::memcpy(&range.start, in, 4);
    std::memcpy(&range.count, in + 4, 2);
    // Every entry is read back as views into the token list, so one that
    // points past it would let a later search read outside the list.
    if (std::uint64_t{range.start} + range.count > token_rows) {
      throw StoreError("Offset entry " + std::to_string(slot) + " (start " +
                       std::to_string(range.start) + ", count " + std::to_string(range.count) +
                       ") exceeds the " + std::to_string(token_rows) + " stored tokens");
    }
  }
  storage.vectors_.resize(float_count);
  if (float_count > 0) {
    std::memcpy(storage.vectors_.data(), vector_bytes.data(), vector_bytes.size());
  }
  return storage;
}

}  // namespace ruvonex::vector::muvera::storage
