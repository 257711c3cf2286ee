/*
 * Reads the engine under its shared lock for the small queries, and hands out the published view
 * under a separate mutex, so taking a view does not wait for an engine change.
 */
#include "src/vector/store/engine_holder.h"

namespace ruvonex::vector::store {

bool EngineHolder::has_engine() const {
  std::shared_lock lock(lock_);
  return engine_.has_value();
}

std::optional<std::size_t> EngineHolder::dimensions() const {
  std::shared_lock lock(lock_);
  if (!engine_) return std::nullopt;
  return engine_->config().dimensions;
}

std::shared_ptr<const EngineHolder::PublishedSegmentView> EngineHolder::published_view() const {
  const std::lock_guard lock(view_mutex_);
  return view_;
}

void EngineHolder::publish_locked() noexcept {
  // Fetched before view_mutex_ is taken, so readers wait only for the swap.
  std::shared_ptr<const PublishedSegmentView> next = engine_ ? engine_->read_view() : nullptr;
  {
    const std::lock_guard lock(view_mutex_);
    view_.swap(next);
  }
  // The replaced view is released here, outside the view's mutex.
}

}  // namespace ruvonex::vector::store
