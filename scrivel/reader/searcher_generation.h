// SearcherGeneration: which segments (with which deletes) one searcher
// shows, under an id unique among the generations of one index reader; and
// the inventory that lists the generations some searcher still holds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "scrivel/index/index_meta.h"
#include "scrivel/index/segment_id.h"
#include "scrivel/reader/segment_reader.h"

namespace scrivel::reader {

class SearcherGeneration {
 public:
  using Segments = std::map<index::SegmentId, std::optional<index::Opstamp>>;

  SearcherGeneration(Segments segments, std::uint64_t generation_id)
      : segments_(std::move(segments)), generation_id_(generation_id) {}
  // Each reader's segment id mapped to its delete opstamp.
  static SearcherGeneration from_segment_readers(const std::vector<SegmentReader>& segment_readers,
                                                 std::uint64_t generation_id);

  std::uint64_t generation_id() const { return generation_id_; }
  // Ordered by the ids' bytes.
  const Segments& segments() const { return segments_; }

 private:
  Segments segments_;
  std::uint64_t generation_id_;
};

using TrackedGeneration = std::shared_ptr<const SearcherGeneration>;

// Lists every generation that some holder still refers to; holds none alive
// itself. Safe from any thread.
class GenerationInventory {
 public:
  static std::shared_ptr<GenerationInventory> create() {
    return std::shared_ptr<GenerationInventory>(new GenerationInventory());
  }

  // The generation, listed until its last holder lets go of it.
  TrackedGeneration track(SearcherGeneration generation);
  // The live generations, in no defined order.
  std::vector<TrackedGeneration> list() const;
  std::size_t num_alive() const;
  // Waits until at most `n` generations are alive.
  void wait_until_at_most(std::size_t n) const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::weak_ptr<const SearcherGeneration>> tracked;  // guarded by mutex
    std::size_t num_alive = 0;                                     // guarded by mutex
  };
  GenerationInventory() : state_(std::make_shared<State>()) {}

  std::shared_ptr<State> state_;  // also held weakly by every tracked object
};

}  // namespace scrivel::reader
