// EngineHolder: a store's HNSW engine (a segment manager, or none before the
// first insert or build) and the read view published from it.
//
// Invariants:
// - The published view is the engine's read view as the last change under
//   the lock left it, or none without an engine: every change runs through
//   with_mut, which publishes once the change is made, also when it threw.
// - Searches take the published view without waiting for the engine's
//   lock and keep it for their whole run; a view outlives the engine it
//   came from for as long as a reader holds it.
//
// Locking: the engine's lock is taken after the record table's slot lock
// and before the metadata index's (vector_store.h). It lets a waiting
// writer first (base::WriterFirstMutex), so the shared holders must never
// take it again: has_engine and dimensions hold it for a read of the
// engine, and with_read's op must not call back into the holder. The
// view's own mutex is held only for a pointer copy or swap: libstdc++ 12's
// std::atomic<std::shared_ptr> ends a load with a relaxed release of its
// lock bit, which leaves the reader unordered with the next writer.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "src/base/writer_first_mutex.h"
#include "src/vector/hnsw/segment_manager.h"

namespace ruvonex::vector::store {

class EngineHolder {
 public:
  using SegmentManager = hnsw::segment_manager::SegmentManager;
  using PublishedSegmentView = hnsw::segment_manager::PublishedSegmentView;

  // Runs op on the optional manager under the lock held exclusive, then
  // publishes the manager's view (none without a manager), whether op
  // succeeded or threw; returns op's result.
  template <typename Op>
  decltype(auto) with_mut(Op&& op) {
    std::unique_lock lock(lock_);
    struct Publish {
      EngineHolder* holder;
      ~Publish() { holder->publish_locked(); }
    } publish{this};
    return std::forward<Op>(op)(engine_);
  }

  // Runs op on the optional manager under the lock held shared; returns
  // op's result.
  template <typename Op>
  decltype(auto) with_read(Op&& op) const {
    std::shared_lock lock(lock_);
    return std::forward<Op>(op)(std::as_const(engine_));
  }

  bool has_engine() const;
  // The engine's vector length, or none without an engine.
  std::optional<std::size_t> dimensions() const;
  // The current read view, or nullptr when there is no engine.
  std::shared_ptr<const PublishedSegmentView> published_view() const;

 private:
  void publish_locked() noexcept;  // lock_ held exclusive

  mutable base::WriterFirstMutex lock_;
  std::optional<SegmentManager> engine_;  // Guarded by lock_
  mutable std::mutex view_mutex_;
  // Replaced under lock_ and view_mutex_. Guarded by view_mutex_.
  std::shared_ptr<const PublishedSegmentView> view_;
};

}  // namespace ruvonex::vector::store
