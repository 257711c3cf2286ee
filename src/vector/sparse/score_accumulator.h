// Per-search accumulation of dot-product scores by slot.
//
// A flat open-addressing table sized once from an upper bound on the number
// of distinct slots (the total length of the posting lists a query touches),
// so accumulating never allocates per posting element and never rehashes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ruvonex::vector::sparse::index {

// One candidate of a sparse search: a record slot and its score.
struct SlotScore {
  std::uint32_t slot;
  float score;

  bool operator==(const SlotScore&) const = default;
};

class ScoreAccumulator {
 public:
  // max_distinct bounds the number of distinct slots that add() will see.
  explicit ScoreAccumulator(std::size_t max_distinct)
      : table_(std::bit_ceil(2 * max_distinct + 2), 0),
        mask_(table_.size() - 1),
        shift_(64 - std::countr_zero(table_.size())) {
    entries_.reserve(max_distinct);
  }

  // Adds contribution to the slot's score; a slot's first contribution is
  // added to 0, so a lone -0 contribution scores +0.
  void add(std::uint32_t slot, float contribution) {
    std::size_t i = bucket(slot);
    while (true) {
      const std::uint32_t entry = table_[i];
      if (entry == 0) {
        entries_.push_back(SlotScore{slot, 0.0f + contribution});
        table_[i] = static_cast<std::uint32_t>(entries_.size());
        return;
      }
      SlotScore& candidate = entries_[entry - 1];
      if (candidate.slot == slot) {
        candidate.score += contribution;
        return;
      }
      i = (i + 1) & mask_;
    }
  }

  // The accumulated scores, one per slot, in first-touch order.
  std::vector<SlotScore> take() && { return std::move(entries_); }

 private:
  std::size_t bucket(std::uint32_t slot) const {
    // Fibonacci hashing: the top bits of a multiplicative hash.
    return static_cast<std::size_t>((slot * 0x9E3779B97F4A7C15ULL) >> shift_) & mask_;
  }

  std::vector<SlotScore> entries_;
  std::vector<std::uint32_t> table_;  // index into entries_ plus one; 0 is empty
  const std::size_t mask_;
  const int shift_;
};

}  // namespace ruvonex::vector::sparse::index
