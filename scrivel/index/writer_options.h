// What every index writer starts with: its thread count and per-thread
// memory budget, derived from an overall budget, and the writer lock, which
// makes it the only writer of its index across threads and processes.
//
// The writer itself belongs to the indexing layer above; its factory
// functions there call prepare_writer() and build the writer around what it
// returns. Releasing the returned lock (dropping it with the writer, or on
// any failure while the writer is built) lets the next writer start.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scrivel/directory/directory.h"
#include "scrivel/index/index.h"

namespace scrivel::index {

// At most this many indexing worker threads.
inline constexpr std::size_t MAX_NUM_THREAD = 8;
// Least and most memory budget of one worker thread, in bytes.
inline constexpr std::size_t MEMORY_BUDGET_NUM_BYTES_MIN = 15'000'000;
inline constexpr std::size_t MEMORY_BUDGET_NUM_BYTES_MAX = 4'293'967'295;  // 2^32 - 1 - 1,000,000
// Merge threads of every writer.
inline constexpr std::size_t NUM_MERGE_THREADS = 4;
// Batches of add operations the writer's queue holds before senders wait.
inline constexpr std::size_t OPERATION_CHANNEL_CAPACITY = 10'000;

struct IndexWriterOptions {
  std::size_t memory_budget_per_thread = 0;  // bytes
  std::size_t num_worker_threads = 0;
  std::size_t num_merge_threads = NUM_MERGE_THREADS;
  friend bool operator==(const IndexWriterOptions&, const IndexWriterOptions&) = default;
};

// The processors this process may run on (at least 1). Throws ScrivelError
// (IoError) when the system cannot tell.
std::size_t available_parallelism();

// For an overall budget: min(parallelism, 8) threads, fewer when each would
// get less than the least budget (but at least one); the budget split evenly.
IndexWriterOptions writer_options_for_budget(std::size_t parallelism, std::size_t overall_budget);
// The budget split evenly over num_threads threads (at least 1).
IndexWriterOptions writer_options_with_num_threads(std::size_t num_threads, std::size_t overall_budget);

// Throws ScrivelError InvalidArgument for a per-thread budget below the
// least ("... needs to be at least 15000000.") or above the most ("...
// cannot exceed 4293967295").
void check_memory_budget(const IndexWriterOptions& options);

// Takes the writer lock, then checks the budget (releasing the lock when it
// fails). Throws ScrivelError: LockFailure when another writer holds the
// lock (no waiting), InvalidArgument from the budget checks.
directory::DirectoryLock prepare_writer(const Index& index, const IndexWriterOptions& options);

}  // namespace scrivel::index
