// The segment manager owns one store's vector engine: it sends single inserts
// to the mutable segment, freezes it when full or asked to, adds batches as
// frozen segments, and publishes an immutable PublishedSegmentView after every
// change of the segment set. Readers search a view and never touch the
// manager.
//
// Locking: every changing operation needs the manager exclusively (the store's
// engine lock held for writing). The mutable segment has its own read-write
// lock, taken shared by searches and exclusively by inserts and rollovers;
// lock order is engine lock, then mutable segment lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "src/vector/engine_view.h"
#include "src/vector/hnsw/segment.h"

namespace ruvonex::vector::hnsw::segment_manager {

using index::HNSWIndex;
using ruvonex::types::Metric;
using segment::FrozenSegment;
using types::HNSWParams;
using segment::MutableSegment;
using segment::SegmentSearchResult;

struct SegmentConfig {
  std::size_t dimensions = 0;
  HNSWParams params;
  Metric distance_fn = Metric::L2;
  std::size_t segment_capacity = segment::DEFAULT_SEGMENT_CAPACITY;  // of non-quantized mutable segments
  bool quantization = false;                                         // new segments store SQ8 codes

  static SegmentConfig new_config(std::size_t dimensions) {
    SegmentConfig c;
    c.dimensions = dimensions;
    return c;
  }
  SegmentConfig with_params(const HNSWParams& p) const { auto c = *this; c.params = p; return c; }
  SegmentConfig with_distance(Metric m) const { auto c = *this; c.distance_fn = m; return c; }
  SegmentConfig with_capacity(std::size_t n) const { auto c = *this; c.segment_capacity = n; return c; }
  SegmentConfig with_quantization(bool q) const { auto c = *this; c.quantization = q; return c; }
};

// The mutable segment behind its lock, shared by every view that holds it.
struct LockedMutable {
  explicit LockedMutable(MutableSegment s) : segment(std::move(s)) {}
  mutable std::shared_mutex lock;
  MutableSegment segment;  // Guarded by lock
};

using FrozenList = std::vector<std::shared_ptr<const FrozenSegment>>;

// Reduces `results` in place to the k nearest in the IEEE total order of their
// distances, nearest first.
void merge_top_k_segment_results(std::vector<SegmentSearchResult>& results, std::size_t k);

// An immutable snapshot of the engine. It changes only through the mutable
// segment it shares; each frozen segment stays alive while a view holds it.
class PublishedSegmentView final : public VectorEngineView {
 public:
  PublishedSegmentView(MutableSegment mutable_segment, FrozenList frozen, SegmentConfig config,
                       std::uint64_t generation);
  PublishedSegmentView(std::shared_ptr<LockedMutable> mutable_segment,
                       std::shared_ptr<const FrozenList> frozen, SegmentConfig config,
                       std::uint64_t generation);

  std::shared_ptr<PublishedSegmentView> clone_with_frozen(FrozenList frozen,
                                                          std::uint64_t generation) const;
  std::shared_ptr<PublishedSegmentView> clone_with_mutable(MutableSegment segment,
                                                           std::uint64_t generation) const;

  std::size_t len() const override;
  std::size_t frozen_count() const override { return frozen_->size(); }
  std::size_t mutable_len() const override;
  std::size_t segment_capacity() const override { return config_.segment_capacity; }
  std::size_t total_memory() const override;
  // Throws HNSWError for an invalid request (the mutable segment validates it).
  std::vector<EngineSearchResult> search(std::span<const float> query, std::size_t k,
                                         std::size_t ef) const override;
  std::vector<EngineSearchResult> search_with_filter(std::span<const float> query, std::size_t k,
                                                     std::size_t ef,
                                                     const SlotFilter& filter) const override;

  const std::shared_ptr<LockedMutable>& mutable_segment() const { return mutable_; }
  const FrozenList& frozen() const { return *frozen_; }
  const SegmentConfig& config() const { return config_; }
  std::uint64_t generation() const { return generation_; }

 private:
  template <class SearchOne, class SearchFrozen>
  std::vector<EngineSearchResult> search_all(std::size_t k, SearchOne&& search_mutable,
                                             SearchFrozen&& search_frozen) const;

  std::shared_ptr<LockedMutable> mutable_;
  std::shared_ptr<const FrozenList> frozen_;
  SegmentConfig config_;
  std::uint64_t generation_;
};

struct PublishedFrozenSnapshot {
  FrozenList segments;
  std::vector<std::uint64_t> segment_ids;
  std::size_t total_vectors = 0;
};

class SegmentManager {
 public:
  // Throws HNSWError when the configuration is invalid.
  static SegmentManager create(const SegmentConfig& config);
  // A manager whose mutable segment holds a graph built in parallel from the
  // borrowed vectors; slots[i] is the record slot of vectors[i].
  static SegmentManager build_parallel_with_slots_from_refs(
      const SegmentConfig& config, std::span<const std::span<const float>> vectors,
      std::span<const std::uint32_t> slots);

  SegmentManager(SegmentManager&&) noexcept = default;
  SegmentManager& operator=(SegmentManager&&) noexcept = default;

  // Inserts into the mutable segment, freezing it first when full.
  std::uint32_t insert_with_slot(std::span<const float> vector, std::uint32_t slot);
  // Builds one graph from a batch and adds it as a new frozen segment.
  void insert_batch_parallel_from_refs(std::span<const std::span<const float>> vectors,
                                       std::span<const std::uint32_t> slots);
  void freeze_mutable();
  // Freezes the mutable segment when it holds at least one node.
  void flush();
  void publish_frozen_segment(std::shared_ptr<const FrozenSegment> segment);
  PublishedFrozenSnapshot published_frozen_snapshot() const;

  std::size_t total_memory() const { return current_->total_memory(); }
  std::size_t len() const { return current_->len(); }
  std::size_t mutable_len() const { return current_->mutable_len(); }
  std::uint64_t generation() const { return generation_; }
  std::uint64_t next_segment_id() const { return next_segment_id_; }
  std::shared_ptr<const PublishedSegmentView> read_view() const { return current_; }
  const SegmentConfig& config() const { return config_; }

 private:
  SegmentManager(SegmentConfig config, MutableSegment first);
  static MutableSegment new_mutable_segment(const SegmentConfig& config);

  SegmentConfig config_;
  std::shared_ptr<const PublishedSegmentView> current_;  // the published view
  std::uint64_t next_segment_id_ = 0;  // id of the next frozen segment; only grows
  std::uint64_t generation_ = 0;       // counts changes of the segment set
};

}  // namespace ruvonex::vector::hnsw::segment_manager
