/*
 * Labels a searcher's view by its segments and their delete opstamps, and counts the labels still
 * held. track wraps a generation in a shared pointer whose deleter lowers num_alive, while the
 * list keeps weak pointers alone, so a label leaves the live set when its last holder drops it.
 * list and wait_until_at_most read that state under one mutex.
 */
#include "scrivel/reader/searcher_generation.h"

namespace scrivel::reader {

SearcherGeneration SearcherGeneration::from_segment_readers(const std::vector<SegmentReader>& segment_readers,
                                                            std::uint64_t generation_id) {
  Segments segments;
  for (const SegmentReader& reader : segment_readers) segments.emplace(reader.segment_id(), reader.delete_opstamp());
  return SearcherGeneration(std::move(segments), generation_id);
}

TrackedGeneration GenerationInventory::track(SearcherGeneration generation) {
  // Weak, so a generation that outlives the inventory is still deleted and merely skips the count.
  std::weak_ptr<State> weak_state = state_;
  TrackedGeneration tracked(new SearcherGeneration(std::move(generation)), [weak_state](const SearcherGeneration* g) {
    delete g;
    if (std::shared_ptr<State> state = weak_state.lock()) {
      {
        std::lock_guard lock(state->mutex);
        --state->num_alive;
      }
      state->changed.notify_all();
    }
  });
  {
    std::lock_guard lock(state_->mutex);
    auto& list = state_->tracked;
    // Dead entries give way once they make up half the list: the last
    // entry moves into each dead slot.
    if (list.size() >= 2 * state_->num_alive) {
      // i stays put after a move, since the entry moved in is itself untested: dead, A, dead, B
      // becomes B, A.
      for (std::size_t i = 0; i < list.size();) {
        if (list[i].expired()) {
          list[i] = std::move(list.back());
          list.pop_back();
        } else {
          ++i;
        }
      }
    }
    list.push_back(tracked);
    ++state_->num_alive;
  }
  state_->changed.notify_all();
  return tracked;
}

std::vector<TrackedGeneration> GenerationInventory::list() const {
  std::vector<TrackedGeneration> live;
  std::lock_guard lock(state_->mutex);
  for (const auto& weak : state_->tracked) {
    // g is moved out, so no reference is dropped here under the mutex the deleter also takes.
    if (TrackedGeneration g = weak.lock()) live.push_back(std::move(g));
  }
  return live;
}

std::size_t GenerationInventory::num_alive() const {
  std::lock_guard lock(state_->mutex);
  return state_->num_alive;
}

void GenerationInventory::wait_until_at_most(std::size_t n) const {
  std::unique_lock lock(state_->mutex);
  // Does not return while the caller itself holds more than n generations.
  state_->changed.wait(lock, [&] { return state_->num_alive <= n; });
}

}  // namespace scrivel::reader
