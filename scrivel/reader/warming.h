// Searcher warming: warmers registered on an index reader prepare data of
// their own for each new searcher before it is published, and drop it once
// no searcher uses its generation any more.
//
// With no live warmer, warming returns at once: no thread starts and no
// pool is built. Otherwise the first warming pass starts the collection
// thread "scrivel-warm-gc", which once a second looks for warmed generations
// that died and then hands the warmers the list of the live ones. The thread
// holds the state weakly; the state's release wakes and joins it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "scrivel/reader/searcher.h"
#include "scrivel/reader/searcher_generation.h"

namespace scrivel::reader {

// Called from several threads: warm on pool threads, garbage_collect on the
// collection thread (never both at once for one reader).
class Warmer {
 public:
  virtual ~Warmer() = default;
  // Prepares the data of the searcher's generation. Throws ScrivelError.
  virtual void warm(const Searcher& searcher) = 0;
  // Drops whatever is kept for any generation not listed. Must not throw.
  virtual void garbage_collect(const std::vector<TrackedGeneration>& live_generations) = 0;
};

class WarmingState {
 public:
  WarmingState(std::size_t num_warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
               std::shared_ptr<GenerationInventory> inventory);

  // Runs every live warmer on the searcher: on the calling thread, or on a
  // pool of up to num_warming_threads threads named "scrivel-warm-<i>" that
  // is gone when this returns. Throws ScrivelError: SystemError "Failed to
  // spawn warmer GC thread", a pool's SystemError, or a warmer's error.
  void warm_new_searcher_generation(const Searcher& searcher) const;

  // For tests and diagnostics: the ids warmed since the last collection
  // pass plus the ids alive at that pass, and whether the thread started.
  std::set<std::uint64_t> warmed_generation_ids() const;
  bool gc_thread_started() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;  // the collection thread holds it weakly
};

// The warming pool's executor: the calling thread for n <= 1.
core::Executor warming_executor(std::size_t num_threads);

}  // namespace scrivel::reader
