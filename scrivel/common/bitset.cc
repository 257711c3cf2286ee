/*
 * Packs document numbers 64 to a word, so number n is bit n % 64 of word n / 64. The mutable set
 * keeps a running member count that each change must update, while the read-only set decodes words
 * from its bytes on demand and counts when asked. The two meet in the stored form:
 * append_stored_form writes it, and ReadOnlyBitSet::open checks its size once so that later reads
 * need only an index check.
 */
#include "scrivel/common/bitset.h"

#include "scrivel/common/panic.h"
#include "src/base/endian.h"

namespace scrivel::common {

using ruvonex::base::append_le;
using ruvonex::base::load_le;

std::vector<std::uint8_t> TinySet::into_bytes() const {
  std::vector<std::uint8_t> out;
  append_le(&out, bits);
  return out;
}

BitSet BitSet::with_max_value(std::uint32_t max_value) {
  BitSet set;
  set.tinysets_.assign(num_buckets(max_value), TinySet::empty());
  set.max_value_ = max_value;
  return set;
}

BitSet BitSet::with_max_value_and_full(std::uint32_t max_value) {
  BitSet set;
  set.tinysets_.assign(num_buckets(max_value), TinySet{~0ull});
  // Clears the bits at and above max_value in the last word: for 70, 70 % 64 = 6 keeps bits 0..5.
  // A multiple of 64 must skip this, since range_lower(0) would empty a full word, and for 0 there
  // is no last word.
  if (max_value % 64 != 0) set.tinysets_.back() = TinySet::range_lower(max_value % 64);
  set.len_ = max_value;
  set.max_value_ = max_value;
  return set;
}

void BitSet::check_number(std::uint32_t n) const {
  // The limit is the allocated words, not max_value. A set for 70 has two words and accepts
  // numbers up to 127.
  if (n / 64 >= tinysets_.size()) {
    panic("number " + std::to_string(n) + " out of range for a bit set of " + std::to_string(tinysets_.size()) +
          " words");
  }
}

void BitSet::insert(std::uint32_t n) {
  check_number(n);
  // The count moves only when the bit changed, so inserting a number twice counts it once.
  if (tinysets_[n / 64].insert_mut(n % 64)) ++len_;
}

void BitSet::remove(std::uint32_t n) {
  check_number(n);
  if (tinysets_[n / 64].remove_mut(n % 64)) --len_;
}

bool BitSet::contains(std::uint32_t n) const {
  check_number(n);
  return tinysets_[n / 64].contains(n % 64);
}

TinySet BitSet::tinyset(std::size_t bucket) const {
  if (bucket >= tinysets_.size()) panic("word " + std::to_string(bucket) + " out of range");
  return tinysets_[bucket];
}

std::optional<std::size_t> BitSet::first_non_empty_bucket(std::size_t bucket) const {
  for (; bucket < tinysets_.size(); ++bucket) {
    if (!tinysets_[bucket].is_empty()) return bucket;
  }
  return std::nullopt;
}

// The temporary vector lives until the end of this full expression, so the span made from it stays
// valid during the call.
void BitSet::intersect_update(const ReadOnlyBitSet& other) { intersect_update_with_iter(other.iter_tinysets()); }

void BitSet::intersect_update_with_iter(std::span<const TinySet> words) {
  std::uint64_t len = 0;
  for (std::size_t w = 0; w < tinysets_.size(); ++w) {
    // Words missing from the other side count as empty, and surplus ones are ignored.
    tinysets_[w] = w < words.size() ? tinysets_[w].intersect(words[w]) : TinySet::empty();
    len += tinysets_[w].len();
  }
  len_ = len;
}

void BitSet::append_stored_form(std::vector<std::uint8_t>* out) const {
  out->reserve(out->size() + 4 + 8 * tinysets_.size());
  append_le(out, max_value_);
  for (const TinySet t : tinysets_) append_le(out, t.bits);
}

ReadOnlyBitSet ReadOnlyBitSet::open(SharedBytes bytes) {
  if (bytes.len() < 4) throw IoError(IoErrorKind::InvalidData, "bit set of " + std::to_string(bytes.len()) + " bytes has no header");
  // Reading the header also advances bytes, so the length checks below see only the words.
  const std::uint32_t max_value = bytes.read_u32();
  if (bytes.len() % 8 != 0) {
    throw IoError(IoErrorKind::InvalidData, "bit set words take " + std::to_string(bytes.len()) + " bytes, not a multiple of 8");
  }
  // Surplus words are accepted. Too few are refused, since 65 needs two words and one would leave
  // number 64 unreadable.
  if (bytes.len() / 8 < num_buckets(max_value)) {
    throw IoError(IoErrorKind::InvalidData, "bit set of max value " + std::to_string(max_value) + " has only " +
                                                std::to_string(bytes.len() / 8) + " words");
  }
  return ReadOnlyBitSet(std::move(bytes), max_value);
}

std::uint64_t ReadOnlyBitSet::len() const {
  std::uint64_t total = 0;
  // Counts bits at or above max_value too, which for_each skips, so this can exceed the size of
  // iter().
  for (std::size_t w = 0; w < num_words(); ++w) total += tinyset(w).len();
  return total;
}

TinySet ReadOnlyBitSet::tinyset(std::size_t word) const {
  if (word >= num_words()) panic("word " + std::to_string(word) + " out of range");
  return TinySet{load_le<std::uint64_t>(data_.data() + word * 8)};
}

bool ReadOnlyBitSet::contains(std::uint32_t n) const {
  if (n / 8 >= data_.len()) panic("number " + std::to_string(n) + " out of range for the bit set");
  // Little-endian words let a number be found by byte: 65 is bit 1 of byte 8.
  return (data_[n / 8] >> (n % 8)) & 1;
}

std::vector<TinySet> ReadOnlyBitSet::iter_tinysets() const {
  std::vector<TinySet> words(num_words());
  for (std::size_t w = 0; w < words.size(); ++w) words[w] = tinyset(w);
  return words;
}

std::vector<std::uint32_t> ReadOnlyBitSet::iter() const {
  std::vector<std::uint32_t> members;
  for_each([&](std::uint32_t n) { members.push_back(n); });
  return members;
}

ReadOnlyBitSet intersect_bitsets(const ReadOnlyBitSet& left, const ReadOnlyBitSet& other) {
  if (left.num_words() != other.num_words()) {
    panic("assertion failed: bit sets of " + std::to_string(left.num_words()) + " and " +
          std::to_string(other.num_words()) + " words");
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(4 + 8 * left.num_words());
  // The result takes the left set's max_value. Since it also has the left set's word count, the
  // size checks in open hold.
  append_le(&bytes, left.max_value());
  for (std::size_t w = 0; w < left.num_words(); ++w) append_le(&bytes, left.tinyset(w).intersect(other.tinyset(w)).bits);
  return ReadOnlyBitSet::open(SharedBytes::from_vec(std::move(bytes)));
}

}  // namespace scrivel::common
