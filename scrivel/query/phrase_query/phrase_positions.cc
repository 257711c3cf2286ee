/*
 * Merges two position lists with one index on each, moving on the side that is behind, so a join
 * takes time linear in both lengths. The exact joins accept equal positions only, while the slop
 * joins accept pairs close enough together. Joins that update rewrite the left list, which lets a
 * caller feed the result into the join with the next term. The inputs must be ascending, or pairs
 * are missed.
 */
#include "scrivel/query/phrase_query/phrase_positions.h"

#include <algorithm>
#include <utility>

namespace scrivel::query::phrase_query {
namespace {

// Subtracts the smaller from the larger, as unsigned 3 - 5 would wrap to a huge distance instead
// of 2.
std::uint32_t distance(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

// Adds a candidate to the buffers; a repeat of the last position keeps the
// smaller spent slop.
void record(Positions& positions, Slops& slops, std::uint32_t position, std::uint32_t slop) {
  if (!positions.empty() && positions.back() == position) {
    slops.back() = std::min(slops.back(), slop);
    return;
  }
  positions.push_back(position);
  slops.push_back(slop);
}

// Calls on_common(i) for each left[i] also in right, in order, while it
// returns true.
template <typename F>
void for_each_common(const Positions& left, const Positions& right, F&& on_common) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < left.size() && j < right.size()) {
    if (left[i] == right[j]) {
      if (!on_common(i)) return;
      ++i;
      ++j;
    } else if (left[i] < right[j]) {
      ++i;
    } else {
      ++j;
    }
  }
}

}  // namespace

// The two joins below step without branching on the values: which list
// moves on depends on the data and is mispredicted too often to branch on.
// As in for_each_common, a match advances both sides.

std::size_t intersection(Positions& left, const Positions& right) {
  std::uint32_t* const l = left.data();
  const std::uint32_t* const r = right.data();
  const std::size_t n = left.size();
  const std::size_t m = right.size();
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t count = 0;
  while (i < n && j < m) {
    const std::uint32_t a = l[i];
    const std::uint32_t b = r[j];
    l[count] = a;  // count <= i: never overwrites a value still to be read
    // The value written above stays only if count moves past it. For left {1, 4, 7} and right {4,
    // 7, 9}, slot 0 takes 1 and then 4, slot 1 takes 7, and the resize leaves {4, 7}.
    count += static_cast<std::size_t>(a == b);
    i += static_cast<std::size_t>(a <= b);
    j += static_cast<std::size_t>(b <= a);
  }
  left.resize(count);
  return count;
}

// Leaves `left` untouched, so one list of phrase positions can be counted against the postings of
// each expansion in turn.
std::uint32_t intersection_count(const Positions& left, const Positions& right) {
  const std::uint32_t* const l = left.data();
  const std::uint32_t* const r = right.data();
  const std::size_t n = left.size();
  const std::size_t m = right.size();
  std::size_t i = 0;
  std::size_t j = 0;
  std::uint32_t count = 0;
  while (i < n && j < m) {
    const std::uint32_t a = l[i];
    const std::uint32_t b = r[j];
    count += static_cast<std::uint32_t>(a == b);
    i += static_cast<std::size_t>(a <= b);
    j += static_cast<std::size_t>(b <= a);
  }
  return count;
}

bool intersection_exists(const Positions& left, const Positions& right) {
  bool found = false;
  for_each_common(left, right, [&](std::size_t) {
    found = true;
    return false;
  });
  return found;
}

bool intersection_exists_with_slop(const Positions& left, const Positions& right, std::uint32_t slop) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < left.size() && j < right.size()) {
    const std::uint32_t l = left[i];
    const std::uint32_t r = right[j];
    if (distance(l, r) <= slop) return true;
    // The smaller value can be dropped: what remains in the other list is larger still and only
    // farther away. With left {2, 10}, right {5, 12} and slop 2, 2 and then 5 are dropped before
    // 10 and 12 match.
    if (l < r) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

std::uint32_t intersection_count_with_slop(Positions& left, const Positions& right, std::uint32_t slop,
                                           bool update_left) {
  std::size_t i = 0;
  std::size_t j = 0;
  std::uint32_t count = 0;
  while (i < left.size() && j < right.size()) {
    const std::uint32_t l = left[i];
    const std::uint32_t r = right[j];
    if (distance(l, r) > slop) {
      if (l < r) {
        ++i;
      } else {
        ++j;
      }
      continue;
    }
    // The closest left position at or before r takes the pair.
    while (i + 1 < left.size() && left[i + 1] <= r) ++i;
    // Writing in place is fine because count never exceeds i, and slot i is already used. Left {1,
    // 3, 9} and right {4, 10} with slop 3 pair 3 with 4 and 9 with 10, so left becomes {4, 10}.
    if (update_left) left[count] = r;
    ++count;
    ++i;
    ++j;
  }
  if (update_left) left.resize(count);
  return count;
}

std::uint32_t intersection_count_with_carrying_slop(Positions& left, Slops& left_slops, const Positions& right,
                                                    std::uint32_t slop, bool update_left, Positions& positions_buffer,
                                                    Slops& slops_buffer) {
  // The leftover loops at the end call back() on both lists, so neither may be empty there.
  if (left.empty() || right.empty()) {
    if (update_left) {
      left.clear();
      left_slops.clear();
    }
    return 0;
  }
  // An empty left_slops stands for candidates that have spent nothing yet, as in a first join.
  const auto spent = [&](std::size_t i) -> std::uint32_t { return i < left_slops.size() ? left_slops[i] : 0; };
  const auto keep = [&](std::uint32_t position, std::uint32_t s) {
    if (update_left) record(positions_buffer, slops_buffer, position, s);
  };
  std::size_t i = 0;
  std::size_t j = 0;
  std::uint32_t count = 0;
  while (i < left.size() && j < right.size()) {
    const std::uint32_t l = left[i];
    const std::uint32_t r = right[j];
    const std::uint32_t c = spent(i);
    // Summed in 64 bits: positions near the top of the range must not wrap
    // into a small distance.
    if (std::uint64_t{distance(l, r)} + c > slop) {
      if (l < r) {
        ++i;
      } else {
        ++j;
      }
      continue;
    }
    // Cannot wrap in 32 bits, since the check above showed that the sum is at most slop.
    std::uint32_t t = distance(l, r) + c;
    // The list that is behind is walked up to hi, and its positions are kept along with hi. Left
    // {5} and right {7} with slop 3 leave {5, 7}, each with 2 spent, yet count is 1: the return
    // value is the number of pairs, not the new length of `left`. Equal positions collapse into
    // one entry in record.
    const bool from_left = l < r;
    const std::uint32_t hi = from_left ? r : l;
    const Positions& walked = from_left ? left : right;
    std::size_t k = from_left ? i : j;
    keep(walked[k], t);
    while (k + 1 < walked.size() && walked[k + 1] <= hi) {
      ++k;
      t = distance(hi, walked[k]) + c;
      keep(walked[k], t);
    }
    keep(hi, t);
    ++count;
    ++i;
    ++j;
  }
  if (update_left) {
    // Leftovers of the longer list may still be within reach of the other list's last position.
    // They become candidates without adding to count: left {5} and right {7, 8} with slop 3 also
    // keep 8, with 3 spent.
    if (i >= left.size()) {
      const std::uint32_t p = left.back();
      const std::uint32_t s = left_slops.empty() ? 0 : left_slops.back();
      for (; j < right.size(); ++j) {
        const std::uint64_t t = std::uint64_t{distance(right[j], p)} + s;
        if (t <= slop) keep(right[j], static_cast<std::uint32_t>(t));
      }
    } else {
      const std::uint32_t q = right.back();
      for (; i < left.size(); ++i) {
        const std::uint64_t t = std::uint64_t{distance(left[i], q)} + spent(i);
        if (t <= slop) keep(left[i], static_cast<std::uint32_t>(t));
      }
    }
    // The buffers receive the old storage of `left` and its slops; clearing keeps that capacity
    // for the next join.
    std::swap(left, positions_buffer);
    std::swap(left_slops, slops_buffer);
    positions_buffer.clear();
    slops_buffer.clear();
  }
  return count;
}

}  // namespace scrivel::query::phrase_query
