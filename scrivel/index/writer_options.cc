/*
 * Turns an overall memory budget into a thread count and a share per thread, and guards the start
 * of a writer. The splitting functions do not enforce the limits: a budget that is too small comes
 * out as one thread with too little memory. Only check_memory_budget refuses it, and
 * prepare_writer calls that once it holds the lock.
 */
#include "scrivel/index/writer_options.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "scrivel/common/io_error.h"
#include "scrivel/directory/directory_error.h"
#include "scrivel/error/error.h"

namespace scrivel::index {

using error::ScrivelError;

std::size_t available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask comes first because it counts the processors this process may use. The call
  // can fail where the machine has more processors than the fixed-size set can hold.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  if (hardware > 0) return hardware;
  throw ScrivelError::io_error(common::IoError(common::IoErrorKind::Other, "available parallelism is unknown"));
}

IndexWriterOptions writer_options_for_budget(std::size_t parallelism, std::size_t overall_budget) {
  std::size_t num_threads = std::min(parallelism, MAX_NUM_THREAD);
  // Testing for zero first keeps the division valid. With 8 threads and 100,000,000 bytes each
  // would get 12,500,000, so the count becomes 100,000,000 / 15,000,000 = 6.
  if (num_threads == 0 || overall_budget / num_threads < MEMORY_BUDGET_NUM_BYTES_MIN) {
    num_threads = std::max<std::size_t>(1, overall_budget / MEMORY_BUDGET_NUM_BYTES_MIN);
  }
  return writer_options_with_num_threads(num_threads, overall_budget);
}

IndexWriterOptions writer_options_with_num_threads(std::size_t num_threads, std::size_t overall_budget) {
  // Keeps the division below from dividing by zero; bytes left over by the split are not assigned.
  num_threads = std::max<std::size_t>(1, num_threads);
  return IndexWriterOptions{overall_budget / num_threads, num_threads, NUM_MERGE_THREADS};
}

void check_memory_budget(const IndexWriterOptions& options) {
  if (options.memory_budget_per_thread < MEMORY_BUDGET_NUM_BYTES_MIN) {
    std::string message = "The memory arena in bytes per thread needs to be at least ";
    message += std::to_string(MEMORY_BUDGET_NUM_BYTES_MIN);
    message += '.';
    throw ScrivelError::invalid_argument(std::move(message));
  }
  if (options.memory_budget_per_thread > MEMORY_BUDGET_NUM_BYTES_MAX) {
    std::string message = "The memory arena in bytes per thread cannot exceed ";
    message += std::to_string(MEMORY_BUDGET_NUM_BYTES_MAX);
    throw ScrivelError::invalid_argument(std::move(message));
  }
}

directory::DirectoryLock prepare_writer(const Index& index, const IndexWriterOptions& options) {
  std::optional<directory::DirectoryLock> lock;
  try {
    // Only a LockError is translated; any other exception passes through unchanged.
    lock.emplace(index.directory().acquire_lock(directory::INDEX_WRITER_LOCK()));
  } catch (const directory::LockError& e) {
    throw ScrivelError::lock_failure(
        std::make_shared<directory::LockError>(e),
        "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
        "`IndexWriter` working on this `Directory`, in this process or in a different process.");
  }
  check_memory_budget(options);  // a failure drops the lock on the way out
  // Hands ownership to the caller, who keeps the index locked for as long as the returned lock
  // lives.
  return std::move(*lock);
}

}  // namespace scrivel::index
