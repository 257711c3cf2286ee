#include "src/vector/hnsw/background_merge.h"

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <atomic>
#include <mutex>

#include "src/base/file.h"
#include "src/vector/hnsw/background_team.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/parallel.h"
#include "src/vector/hnsw/segments_dir.h"

namespace ruvonex::vector::hnsw::segment_manager {

using segment::FrozenSegment;

struct MergeJob {
  tbb::task_group_context context;  // cancels the parallel build
  // Stops the build's loops on its team, and the build, reordering and
  // segment write on the merge thread (background::CancelScope).
  std::atomic<bool> stop{false};
  // Held while the merge record is written: once cancel_and_join holds it,
  // no record of this merge appears.
  std::mutex write_mutex;
  bool cancelled = false;           // Guarded by write_mutex
  std::atomic<bool> done{false};
  // Set by the thread before `done`; read after join.
  PendingMergeState::Outcome outcome;
  // What the merge's directory was when it started: a directory made since
  // under its name (the database's files removed and another database made
  // there) is another database's, and the merge leaves it alone.
  std::optional<base::PathIdentity> dir_identity;
};

namespace {

bool dir_in_place(const MergeJob& job, const std::filesystem::path& dir) {
  return job.dir_identity && base::path_identity(dir.string()) == job.dir_identity;
}

// Removes what a merge that did not finish wrote of its segment file.
void remove_segment_output(const MergeJob& job, const std::filesystem::path& dir, std::uint64_t merged_id) {
  if (!dir_in_place(job, dir)) return;
  const std::filesystem::path file = dir / segment_file_name(merged_id);
  base::try_remove_file(file.string() + ".tmp");
  base::try_remove_file(file.string());
}

// Writes the merged segment's file, then the merge record, into dir. A
// cancellation stops the file's write and removes what was written; the
// record is written only for a merge not cancelled by then. Failures are
// dropped: the merge stands in memory and the next save writes the segment.
void write_merge_output(MergeJob& job, const FrozenSegment& merged, const merge::FrozenMergeInput& input,
                        const std::filesystem::path& dir) {
  if (!dir_in_place(job, dir)) return;
  try {
    merged.save(dir / segment_file_name(merged.id()));
  } catch (const background::Cancelled&) {
    remove_segment_output(job, dir, merged.id());
    throw;
  } catch (const std::exception&) {
    return;
  }
  std::lock_guard lock(job.write_mutex);
  if (job.cancelled || !dir_in_place(job, dir)) {
    remove_segment_output(job, dir, merged.id());
    if (job.cancelled) throw background::Cancelled();
    return;
  }
  job.outcome.wrote_file = true;
  try {
    write_pending_merge_record(dir, {merged.id(), input.source_segment_ids, input.total_vectors});
  } catch (const std::exception&) {
    // A load finds the segment file unlisted and leaves it to the next save.
  }
}

void run_merge(MergeJob& job, const merge::FrozenMergeInput& input, std::uint64_t merged_id,
               const SegmentConfig& config, const std::optional<std::filesystem::path>& dir) {
  const background::CancelScope cancel_scope(job.stop);
  const CollectedVectors collected = collect_from_segments(input.segments);
  if (collected.vectors.empty()) throw HNSWError::internal("No vectors to merge");
  std::optional<index::HNSWIndex> built;
  // A build with a parallel phase runs its loops on a team of low-priority
  // threads; a smaller one runs on this thread alone. The team ends with
  // the merge, after its files are written: its threads may wait long for
  // a core to end on.
  std::optional<background::Team> team;
  if (collected.vectors.size() > index::parallel::SEED_NODES) {
    team.emplace(background::Team::default_helpers(), &job.stop);
  }
  {
    std::optional<background::Installed> on_team;
    if (team) on_team.emplace(*team);
    tbb::task_group group(job.context);
    group.run_and_wait([&] { built.emplace(build_merged_index(config, collected).first); });
  }
  if (job.context.is_group_execution_cancelled() || job.stop.load() || !built) return;
  auto merged = std::make_shared<const FrozenSegment>(std::move(*built), merged_id);
  if (dir) write_merge_output(job, *merged, input, *dir);
  job.outcome.segment = std::move(merged);
}

}  // namespace

CollectedVectors collect_from_segments(const FrozenList& segments) {
  CollectedVectors out;
  std::size_t total = 0;
  for (const auto& s : segments) total += s->len();
  out.vectors.reserve(total);
  out.slots.reserve(total);
  for (const auto& s : segments) {
    const auto& storage = s->index().storage();
    if (storage.is_sq8()) {
      throw HNSWError::internal("get_vector_ref not supported for SQ8, use get_dequantized()");
    }
    for (std::size_t n = 0; n < storage.len(); ++n) {
      const auto node = static_cast<std::uint32_t>(n);
      out.vectors.emplace_back(storage.vector(node), storage.dimensions());
      out.slots.push_back(storage.slot(node));
    }
  }
  return out;
}

std::pair<index::HNSWIndex, std::chrono::nanoseconds> build_merged_index(const SegmentConfig& config,
                                                                          const CollectedVectors& input) {
  const auto start = std::chrono::steady_clock::now();
  index::HNSWIndex graph = index::HNSWIndex::build_parallel_from_refs(
      config.dimensions, config.params, config.distance_fn, config.quantization, input.vectors);
  graph.remap_slots(input.slots);
  if (!graph.is_empty()) {
    try {
      graph.optimize_cache_locality();
    } catch (const HNSWError&) {
      // Build order searches equally well, only with more cache misses.
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return {std::move(graph), std::max(std::chrono::nanoseconds{0}, elapsed)};
}

PendingMergeState PendingMergeState::start(merge::FrozenMergeInput input, std::uint64_t merged_id,
                                           const SegmentConfig& config,
                                           std::optional<std::filesystem::path> dir) {
  PendingMergeState state;
  state.job_ = std::make_shared<MergeJob>();
  state.source_segment_ids_ = input.source_segment_ids;
  state.merged_segment_id_ = merged_id;
  state.dir_ = dir;
  if (dir) state.job_->dir_identity = base::path_identity(dir->string());
  state.dir_identity_ = state.job_->dir_identity;
  state.handle_ = std::thread([job = state.job_, input = std::move(input), merged_id, config,
                               dir = std::move(dir)] {
    // The thread itself keeps its priority, so that a small merge (whose
    // build runs on it alone) ends as soon as it did; the team's threads,
    // which take the large ones' loops, run at the lowest. Nothing of the
    // merge runs on the work-stealing pool: an arena of one slot lends the
    // pool's workers none of its tasks.
    tbb::task_arena alone(1);
    alone.execute([&] {
      try {
        run_merge(*job, input, merged_id, config, dir);
      } catch (...) {
        // A failed merge changes nothing; completion finds no segment.
        job->outcome.segment.reset();
      }
    });
    job->done.store(true, std::memory_order_release);
  });
  return state;
}

bool PendingMergeState::merge_dir_in_place() const {
  return dir_ && dir_identity_ && base::path_identity(dir_->string()) == dir_identity_;
}

PendingMergeState::PendingMergeState(PendingMergeState&& other) noexcept
    : job_(std::move(other.job_)),
      handle_(std::move(other.handle_)),
      source_segment_ids_(std::move(other.source_segment_ids_)),
      merged_segment_id_(other.merged_segment_id_),
      dir_(std::move(other.dir_)),
      dir_identity_(other.dir_identity_) {}

PendingMergeState& PendingMergeState::operator=(PendingMergeState&& other) noexcept {
  if (this != &other) {
    cancel_and_join();
    job_ = std::move(other.job_);
    handle_ = std::move(other.handle_);
    source_segment_ids_ = std::move(other.source_segment_ids_);
    merged_segment_id_ = other.merged_segment_id_;
    dir_ = std::move(other.dir_);
    dir_identity_ = other.dir_identity_;
  }
  return *this;
}

PendingMergeState::~PendingMergeState() { cancel_and_join(); }

void PendingMergeState::cancel_and_join() noexcept {
  if (!handle_.joinable()) return;
  {
    std::lock_guard lock(job_->write_mutex);
    job_->cancelled = true;
  }
  job_->stop.store(true);
  job_->context.cancel_group_execution();
  handle_.join();
}

bool PendingMergeState::is_finished() const {
  return job_ == nullptr || job_->done.load(std::memory_order_acquire);
}

PendingMergeState::Outcome PendingMergeState::join() {
  if (handle_.joinable()) handle_.join();
  if (job_ == nullptr) return {};
  return std::move(job_->outcome);
}

}  // namespace ruvonex::vector::hnsw::segment_manager
