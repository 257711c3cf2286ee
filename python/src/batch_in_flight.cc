#include "python/src/batch_in_flight.h"

#include <tbb/task_arena.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "python/src/gil.h"

namespace ruvonex::python {

using vector::store::BatchSearchOutcome;
using vector::store::StoreError;
using vector::store::VectorStore;

BatchInFlight::BatchInFlight(std::shared_ptr<DatabaseLock> inner,
                             std::span<const std::span<const float>> queries, std::size_t k,
                             const vector::store::MetadataFilter* filter,
                             std::optional<std::size_t> ef, std::optional<float> max_distance)
    : inner_(std::move(inner)) {
  {
    std::shared_lock read(inner_->lock);
    batch_ = std::make_unique<VectorStore::BatchSearch>(inner_->store(), queries, k, filter, ef,
                                                        max_distance);
  }
  // The calling thread converts results and searches only when it would
  // otherwise wait, so the pool's other threads do the searching.
  const int threads = tbb::this_task_arena::max_concurrency() - 1;
  const auto helpers = std::min(static_cast<std::size_t>(std::max(threads, 0)), queries.size());
  for (std::size_t t = 0; t < helpers; ++t) {
    group_.run([this] {
      try {
        // Only tried: a thread of the pool may run this task while it
        // already holds the lock shared (it waits for the pool inside a
        // search of its own), and asking again behind a waiting writer
        // would wait for ever. A helper refused leaves its share to the
        // threads searching already, the calling thread among them.
        std::shared_lock read(inner_->lock, std::try_to_lock);
        if (!read.owns_lock()) return;
        inner_->store();  // throws once the database was closed
        batch_->work();
      } catch (...) {
        // Only a closed database stops a helper, before it took a query;
        // the calling thread meets the same error when it searches itself.
      }
    });
  }
}

BatchInFlight::~BatchInFlight() { wait_all(); }

void BatchInFlight::wait_all() {
  if (waited_) return;
  collector_.reset();
  GilRelease released;
  group_.wait();
  waited_ = true;
}

std::size_t BatchInFlight::next_finished() {
  const std::size_t position = position_;
  std::optional<std::size_t> query = batch_->finished(position);
  if (!query && collector_ && !collected_young_ && objects_made_ >= COLLECT_YOUNG_AFTER &&
      batch_->untaken() * 4 <= batch_->size()) {
    // The pool is ahead of this thread and a quarter of the batch is left to
    // search, enough to keep the other threads busy meanwhile: the young
    // collection that the objects made so far would set off after the batch
    // runs here instead, off the caller's path. Not later, when the pool
    // would wait for it, and once per batch, so that the older generations
    // are not collected more often than usual.
    collected_young_ = true;
    collector_->collect_young();
    query = batch_->finished(position);
  }
  if (!query) {
    if (collector_) collector_->release();
    GilRelease released;
    {
      std::shared_lock read(inner_->lock);
      inner_->store();  // throws once the database was closed
      while (!batch_->finished(position) && batch_->work_one()) {
      }
    }
    // Every query is taken by now, so one being searched finishes next.
    batch_->wait_finished(position);
    query = batch_->finished(position);
  }
  if (collector_) collector_->hold();
  ++position_;
  // The caller makes a list and a dict per hit of the query.
  if (const auto* hits = std::get_if<0>(&batch_->outcome(*query))) objects_made_ += 1 + hits->size();
  return *query;
}

const StoreError* BatchInFlight::first_error() {
  while (position_ < batch_->size()) next_finished();
  wait_all();
  for (std::size_t i = 0; i < batch_->size(); ++i) {
    if (const auto* error = std::get_if<StoreError>(&batch_->outcome(i))) return error;
  }
  return nullptr;
}

}  // namespace ruvonex::python
