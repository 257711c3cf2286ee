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
//
// Merging: after every change of the frozen list the manager may start one
// background merge of all frozen segments on a thread of its own (a freeze
// may leave that start to its caller, see MergeStart); the thread
// touches only the segments it holds and the segments directory, and its
// result is applied by a later freeze, batch or optimize. Destroying or
// replacing the manager cancels a running merge and joins its thread.
//
// The segments directory (see segments_dir.h) is written by save and read by
// load_mmap. The manager adopts as its own only the segment files it wrote
// or loaded: a file of the same name left by anyone else is overwritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <vector>

#include "src/vector/hnsw/background_merge.h"
#include "src/vector/hnsw/engine_view.h"
#include "src/vector/hnsw/merge_policy.h"
#include "src/vector/hnsw/segment.h"
#include "src/vector/hnsw/segment_config.h"
#include "src/vector/hnsw/segments_dir.h"
#include "src/vector/hnsw/vector_refs.h"

namespace ruvonex::vector::hnsw::segment_manager {

using index::HNSWIndex;
using ruvonex::types::Metric;
using segment::FrozenSegment;
using types::HNSWParams;
using segment::MutableSegment;
using segment::SegmentSearchResult;


// The mutable segment behind its lock, shared by every view that holds it.
struct LockedMutable {
  explicit LockedMutable(MutableSegment s) : segment(std::move(s)) {}
  mutable std::shared_mutex lock;
  MutableSegment segment;  // Guarded by lock
  // Guarded by lock. Once the segment is frozen, what it became: a view
  // published before the freeze still holds this slot but not the frozen
  // segment, and searches it here, so that no record drops out of sight
  // while the store moves to the next view.
  std::shared_ptr<const FrozenSegment> frozen_into;
};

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

// Whether a freeze ends by starting the background merge that the policy
// asks for (Now), or leaves the start to its caller (Deferred): a flush
// starts the merge once its own files are written, so that the rebuild does
// not run beside them, and a close starts none, since the manager is about
// to go and would only cancel it.
enum class MergeStart { Now, Deferred };

struct PublishedFrozenSnapshot {
  FrozenList segments;
  std::vector<std::uint64_t> segment_ids;
  std::size_t total_vectors = 0;
};

class SegmentManager {
 public:
  // Throws HNSWError when the configuration is invalid.
  static SegmentManager create(const SegmentConfig& config);
  static SegmentManager with_merge_policy(const SegmentConfig& config, const merge::MergePolicy& policy);
  // A manager whose mutable segment holds a graph built in parallel from the
  // borrowed vectors; slots[i] is the record slot of vectors[i].
  static SegmentManager build_parallel_with_slots_from_refs(
      const SegmentConfig& config, VectorRefs vectors,
      std::span<const std::uint32_t> slots);

  SegmentManager(SegmentManager&&) noexcept = default;
  // Cancels and joins this manager's running merge first.
  SegmentManager& operator=(SegmentManager&&) noexcept = default;

  // The store's segments directory, where merge results are written.
  void set_pending_merge_dir(const std::filesystem::path& dir);
  // The store's storage backend (a ruvonex::ruvo::StorageBackend behind its
  // lock). Kept for the store's sake; the engine never uses it.
  void set_storage(std::shared_ptr<void> storage) { storage_ = std::move(storage); }
  const std::shared_ptr<void>& storage() const { return storage_; }

  // Inserts into the mutable segment, freezing it first when full.
  std::uint32_t insert_with_slot(std::span<const float> vector, std::uint32_t slot);
  // Builds one graph from a batch and adds it as a new frozen segment.
  // Returns the segment's vectors in the order given, shared with the
  // caller (see NodeStorage::share_vector_rows); nothing when quantized.
  std::optional<node_storage::SharedVectorRows> insert_batch_parallel_from_refs(
      VectorRefs vectors, std::span<const std::uint32_t> slots);
  void freeze_mutable(MergeStart merge_start = MergeStart::Now);
  // Freezes the mutable segment when it holds at least one node.
  void flush(MergeStart merge_start = MergeStart::Now);
  void publish_frozen_segment(std::shared_ptr<const FrozenSegment> segment);
  PublishedFrozenSnapshot published_frozen_snapshot() const;

  // ---- merging ----
  std::optional<merge::FrozenMergeInput> current_frozen_merge_input() const;
  bool should_merge_input(const merge::FrozenMergeInput& input) const;
  // Starts a background merge of all frozen segments when none is pending and
  // the policy says so; the merged segment's id is reserved now.
  void try_start_background_merge();
  // Nothing when no merge is pending. Otherwise NotReady (only without
  // `wait`, while the thread runs) or Finished with the number of segments
  // the merged one replaced (nothing when it failed or no longer fits).
  std::optional<merge::PendingMergeCompletion> complete_pending_merge(bool wait);
  void apply_pending_merge_if_ready() { complete_pending_merge(false); }
  void drain_pending_merge() { complete_pending_merge(true); }
  bool has_pending_merge() const { return pending_merge_.has_value(); }
  // Merges every frozen segment into one, ignoring the policy. Nothing when
  // fewer than two frozen segments (or no vectors) were found. On a failure
  // the frozen list is restored and the error thrown.
  std::optional<hnsw::merge::MergeStats> merge_all_frozen();
  // flush, then merge_all_frozen.
  OptimizationStats optimize();

  // ---- segments directory ----
  // Freezes a non-empty mutable segment, writes every frozen segment whose
  // file this manager has not written or loaded there, then "manifest.json",
  // then removes stale files. Throws HNSWError.
  void save(const std::filesystem::path& dir);
  ManifestContents build_manifest(const PublishedFrozenSnapshot& snapshot) const;
  // Replaces dir's "manifest.json" atomically by the manifest of snapshot.
  void write_manifest(const std::filesystem::path& dir, const PublishedFrozenSnapshot& snapshot) const;
  // A manager from a saved directory, with a merge record left there applied
  // when it fits. Throws HNSWError naming the file that is unreadable,
  // corrupt, or disagrees with the manifest.
  static SegmentManager load_mmap(const std::filesystem::path& dir);

  // The vectors of slots first_slot .. first_slot + count - 1 as the
  // mutable segment holds them, shared with the caller (see
  // NodeStorage::share_vector_rows): row i is slot first_slot + i's vector.
  // Nothing unless those slots are consecutive nodes of that segment at
  // full precision.
  std::optional<node_storage::SharedVectorRows> share_mutable_vector_rows(std::uint32_t first_slot,
                                                                          std::size_t count) const;

  std::size_t total_memory() const { return current_->total_memory(); }
  std::size_t len() const { return current_->len(); }
  std::size_t mutable_len() const { return current_->mutable_len(); }
  std::uint64_t generation() const { return generation_; }
  std::uint64_t next_segment_id() const { return next_segment_id_; }
  std::shared_ptr<const PublishedSegmentView> read_view() const { return current_; }
  const SegmentConfig& config() const { return config_; }
  const merge::MergePolicy& merge_policy() const { return merge_policy_; }
  const std::optional<hnsw::merge::MergeStats>& last_merge_stats() const { return last_merge_stats_; }
  const std::optional<std::filesystem::path>& pending_merge_dir() const { return pending_merge_dir_; }

 private:
  SegmentManager(SegmentConfig config, MutableSegment first);
  static MutableSegment new_mutable_segment(const SegmentConfig& config);

  // After every change of the frozen list: apply a finished merge, maybe
  // start the next one.
  void finalize_published_frozen_change(MergeStart merge_start = MergeStart::Now);
  merge::PendingMergeCompletion publish_completed_pending_merge(const PendingMergeState& merge,
                                                                PendingMergeState::Outcome outcome);
  void clear_pending_merge_meta();
  std::shared_ptr<const FrozenSegment> create_merged_segment(HNSWIndex index);
  void apply_pending_merge_from_disk(const std::filesystem::path& dir);
  // Makes `dir` the directory whose segment files this manager tracks, and
  // keeps new segment ids clear of the files already there.
  void adopt_directory(const std::filesystem::path& dir);

  SegmentConfig config_;
  std::shared_ptr<const PublishedSegmentView> current_;  // the published view
  std::uint64_t next_segment_id_ = 0;  // id of the next frozen segment; only grows
  merge::MergePolicy merge_policy_;
  std::optional<hnsw::merge::MergeStats> last_merge_stats_;  // of the last synchronous merge
  std::uint64_t generation_ = 0;       // counts changes of the segment set
  std::optional<PendingMergeState> pending_merge_;  // the running or finished background merge
  std::optional<std::filesystem::path> pending_merge_dir_;  // where merge results are written
  std::shared_ptr<void> storage_;  // the store's backend; never used here
  // The directory whose files files_on_disk_ describes, and the ids of the
  // segment files in it that this manager wrote or loaded.
  std::optional<std::filesystem::path> files_dir_;
  std::set<std::uint64_t> files_on_disk_;
  // The CRC-32 of segment files in files_dir_ by id, as read from the
  // manifest or taken when the file was first listed; the manifest records
  // them so that an open reads no damaged segment.
  std::map<std::uint64_t, std::uint32_t> file_crcs_;
};

}  // namespace ruvonex::vector::hnsw::segment_manager
