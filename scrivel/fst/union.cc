/*
 * Merges sorted key streams through a heap that holds at most one slot per stream, with that
 * stream's current key. next() first advances the stream behind the key it returned last, then
 * pops the smallest key and gathers the slots with an equal key. refill() is the one place where a
 * stream is read, and a stream that has ended drops out there.
 */
#include "scrivel/fst/union.h"

#include <algorithm>

namespace scrivel::fst {
namespace {

// std::*_heap build a max-heap; "greater" makes the smallest slot the top.
template <typename Slot>
bool greater(const Slot& a, const Slot& b) {
  const auto cmp = std::lexicographical_compare_three_way(a.input.begin(), a.input.end(),
                                                          b.input.begin(), b.input.end());
  if (cmp != 0) return cmp > 0;
  // Equal keys leave the heap by ascending output: outputs 7 and 3 come out as 3, 7.
  return a.output > b.output;
}

}  // namespace

Union::Union(std::vector<std::unique_ptr<Streamer>> streams) : rdrs_(std::move(streams)) {
  heap_.reserve(rdrs_.size());
  for (std::size_t i = 0; i < rdrs_.size(); ++i) {
    Slot s;
    s.input.reserve(64);
    s.idx = i;
    refill(std::move(s));
  }
}

void Union::refill(Slot slot) {
  const std::optional<StreamItem> item = rdrs_[slot.idx]->next();
  if (!item) return;
  slot.input.assign(item->key.begin(), item->key.end());
  slot.output = item->value;
  heap_.push_back(std::move(slot));
  std::push_heap(heap_.begin(), heap_.end(), greater<Slot>);
}

std::optional<UnionItem> Union::next() {
  // Refilled only now, since the key span returned last time points into cur_slot_->input.
  if (cur_slot_) {
    Slot s = std::move(*cur_slot_);
    cur_slot_.reset();
    refill(std::move(s));
  }
  if (heap_.empty()) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), greater<Slot>);
  cur_slot_ = std::move(heap_.back());
  heap_.pop_back();
  outs_.clear();
  outs_.push_back(IndexedValue{cur_slot_->idx, cur_slot_->output});
  while (!heap_.empty() && heap_.front().input == cur_slot_->input) {
    std::pop_heap(heap_.begin(), heap_.end(), greater<Slot>);
    Slot dup = std::move(heap_.back());
    heap_.pop_back();
    outs_.push_back(IndexedValue{dup.idx, dup.output});
    refill(std::move(dup));
  }
  return UnionItem{cur_slot_->input, outs_};
}

}  // namespace scrivel::fst
