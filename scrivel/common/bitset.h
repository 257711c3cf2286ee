// Sets of document numbers: TinySet (one 64-bit word, numbers 0..63),
// BitSet (mutable, words of 64) and ReadOnlyBitSet (over stored bytes).
//
// Stored form (a deletes file body): max_value as u32 little-endian, then the
// words as u64 little-endian; bit n of the set is bit n % 8 of byte 4 + n / 8.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "scrivel/common/io.h"
#include "scrivel/common/shared_bytes.h"

namespace scrivel::common {

struct TinySet {
  std::uint64_t bits = 0;

  static constexpr TinySet empty() { return TinySet{0}; }
  static constexpr TinySet singleton(std::uint32_t n) { return TinySet{1ull << n}; }
  // The numbers below n, for n in 0..63.
  static constexpr TinySet range_lower(std::uint32_t n) { return TinySet{(1ull << n) - 1}; }

  constexpr bool contains(std::uint32_t n) const { return (bits >> n) & 1; }
  constexpr TinySet insert(std::uint32_t n) const { return TinySet{bits | 1ull << n}; }
  // True when n was absent.
  constexpr bool insert_mut(std::uint32_t n) {
    const bool absent = !contains(n);
    bits |= 1ull << n;
    return absent;
  }
  constexpr TinySet remove(std::uint32_t n) const { return TinySet{bits & ~(1ull << n)}; }
  // True when n was present.
  constexpr bool remove_mut(std::uint32_t n) {
    const bool present = contains(n);
    bits &= ~(1ull << n);
    return present;
  }
  constexpr TinySet intersect(TinySet other) const { return TinySet{bits & other.bits}; }
  constexpr TinySet union_with(TinySet other) const { return TinySet{bits | other.bits}; }
  constexpr std::uint32_t len() const { return static_cast<std::uint32_t>(std::popcount(bits)); }
  constexpr bool is_empty() const { return bits == 0; }
  constexpr void clear() { bits = 0; }
  std::vector<std::uint8_t> into_bytes() const;
  // Removes and returns the smallest member.
  constexpr std::optional<std::uint32_t> pop_lowest() {
    if (bits == 0) return std::nullopt;
    const auto lowest = static_cast<std::uint32_t>(std::countr_zero(bits));
    bits &= bits - 1;
    return lowest;
  }

  // Members in increasing order.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::uint32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::uint32_t*;
    using reference = std::uint32_t;

    Iterator() = default;
    explicit Iterator(std::uint64_t bits) : bits_(bits) {}
    std::uint32_t operator*() const { return static_cast<std::uint32_t>(std::countr_zero(bits_)); }
    Iterator& operator++() {
      bits_ &= bits_ - 1;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator&) const = default;

   private:
    std::uint64_t bits_ = 0;
  };
  Iterator begin() const { return Iterator(bits); }
  Iterator end() const { return Iterator(0); }

  friend constexpr bool operator==(TinySet, TinySet) = default;
};

// Words needed for the numbers below max_value.
constexpr std::size_t num_buckets(std::uint32_t max_value) { return (static_cast<std::size_t>(max_value) + 63) / 64; }

class ReadOnlyBitSet;

class BitSet {
 public:
  static BitSet with_max_value(std::uint32_t max_value);
  // Every number below max_value present.
  static BitSet with_max_value_and_full(std::uint32_t max_value);

  // Numbers and word indices beyond the words stop the operation (Panic).
  void insert(std::uint32_t n);
  void remove(std::uint32_t n);
  bool contains(std::uint32_t n) const;
  TinySet tinyset(std::size_t bucket) const;
  std::size_t num_tinysets() const { return tinysets_.size(); }

  std::uint64_t len() const { return len_; }
  std::uint32_t max_value() const { return max_value_; }
  std::optional<std::size_t> first_non_empty_bucket(std::size_t bucket) const;

  // AND with the other set's words, then recount.
  void intersect_update(const ReadOnlyBitSet& other);
  void intersect_update_with_iter(std::span<const TinySet> words);

  // The stored form, then a flush of the sink when it has one.
  template <typename W>
  void serialize(W& out) const {
    std::vector<std::uint8_t> bytes;
    append_stored_form(&bytes);
    write_all_to(out, Bytes(bytes));
    if constexpr (requires { sink_ref(out).flush(); }) sink_ref(out).flush();
  }

 private:
  void append_stored_form(std::vector<std::uint8_t>* out) const;
  void check_number(std::uint32_t n) const;

  std::vector<TinySet> tinysets_;  // word w holds 64w .. 64w + 63
  std::uint64_t len_ = 0;          // numbers present
  std::uint32_t max_value_ = 0;    // numbers are below it
};

class ReadOnlyBitSet {
 public:
  // Reads the stored form. Fewer than 4 bytes, a word part that is not a
  // multiple of 8 bytes, or fewer words than max_value needs throw
  // IoError(InvalidData).
  static ReadOnlyBitSet open(SharedBytes bytes);

  std::uint32_t max_value() const { return max_value_; }
  std::size_t num_words() const { return data_.len() / 8; }
  // Sum of the words' bit counts.
  std::uint64_t len() const;
  // A number beyond the words stops the operation (Panic).
  bool contains(std::uint32_t n) const;
  TinySet tinyset(std::size_t word) const;
  // The words, in order.
  std::vector<TinySet> iter_tinysets() const;
  // Calls visit(n) for each member below max_value, increasing.
  template <typename F>
  void for_each(F&& visit) const {
    for (std::size_t w = 0; w < num_words(); ++w) {
      for (const std::uint32_t bit : tinyset(w)) {
        const std::uint64_t n = w * 64 + bit;
        if (n >= max_value_) return;
        visit(static_cast<std::uint32_t>(n));
      }
    }
  }
  std::vector<std::uint32_t> iter() const;

 private:
  ReadOnlyBitSet(SharedBytes words, std::uint32_t max_value) : data_(std::move(words)), max_value_(max_value) {}

  SharedBytes data_;          // the words, as stored
  std::uint32_t max_value_;
};

// The AND of two read-only sets with the same number of words (else Panic).
ReadOnlyBitSet intersect_bitsets(const ReadOnlyBitSet& left, const ReadOnlyBitSet& other);

}  // namespace scrivel::common
