// A batch search that runs on the pool while the calling thread, holding
// the interpreter lock, turns the queries already answered into Python
// objects: building the result objects is serial, and overlapping it with
// the search keeps it off the batch's critical path.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <tbb/task_group.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "python/src/collector_hold.h"
#include "python/src/database.h"

namespace ruvonex::python {

class BatchInFlight {
 public:
  // Starts the search of every query on the pool's threads, which hold the
  // database lock shared while they search and never take the interpreter
  // lock. A pool thread that finds the lock held exclusive or a writer
  // waiting for it searches nothing: the calling thread searches every
  // query nobody took. Call with the interpreter lock held and without the database
  // lock. queries and filter must outlive the object.
  BatchInFlight(std::shared_ptr<DatabaseLock> inner, std::span<const std::span<const float>> queries,
                std::size_t k, const vector::store::MetadataFilter* filter,
                std::optional<std::size_t> ef, std::optional<float> max_distance);
  BatchInFlight(const BatchInFlight&) = delete;
  BatchInFlight& operator=(const BatchInFlight&) = delete;
  // Waits for every query, with the interpreter lock released.
  ~BatchInFlight();

  // Holds the collector off (CollectorHold) while this thread holds the
  // interpreter lock between here and the object's end; next_finished()
  // lets it run while it waits without the lock. Held, the collector also
  // runs one young collection (CollectorHold::collect_young()) when this
  // thread finds no finished query left while the last quarter of the
  // queries is being searched, once the results handed out so far made
  // enough new objects to set one off anyway.
  void hold_collector() { collector_.emplace(); }

  // The next query to finish, in the order they finish: each query once,
  // one call per query. While no finished query is left to hand out, the
  // calling thread releases the interpreter lock and searches queries nobody
  // took yet itself, so the batch finishes also when the pool has no thread
  // to spare; it waits only while every query left is being searched.
  // Throws DatabaseClosed when the database was closed meanwhile. Call with
  // the interpreter lock held.
  std::size_t next_finished();
  // Query i's outcome, once next_finished() handed it out.
  const vector::store::BatchSearchOutcome& outcome(std::size_t i) const {
    return batch_->outcome(i);
  }
  // Frees query i's results once they are converted (BatchSearch::drop_results).
  void drop_results(std::size_t i) { batch_->drop_results(i); }

  // Waits for every query (interpreter lock released) and returns the first
  // error in query order, if any.
  const vector::store::StoreError* first_error();

 private:
  void wait_all();

  const std::shared_ptr<DatabaseLock> inner_;
  std::unique_ptr<vector::store::VectorStore::BatchSearch> batch_;
  tbb::task_group group_;
  std::optional<CollectorHold> collector_;
  std::size_t position_ = 0;  // queries handed out by next_finished()
  bool waited_ = false;
  static constexpr std::size_t COLLECT_YOUNG_AFTER = 1000;
  // Collector-tracked objects the caller made from the queries handed out,
  // as counted by next_finished(), and whether the young collection ran.
  std::size_t objects_made_ = 0;
  bool collected_young_ = false;
};

}  // namespace ruvonex::python
