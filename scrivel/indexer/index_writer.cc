#include "scrivel/indexer/index_writer.h"

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "scrivel/common/io_error.h"
#include "scrivel/indexer/delete_application.h"
#include "scrivel/indexer/delete_queue.h"
#include "scrivel/indexer/index_writer_status.h"
#include "scrivel/indexer/merge_scheduler.h"
#include "scrivel/indexer/new_segment.h"
#include "scrivel/indexer/operation_batch.h"
#include "scrivel/indexer/operation_channel.h"
#include "scrivel/indexer/segment_updater.h"
#include "scrivel/indexer/segment_writer.h"
#include "scrivel/query/term_query/term_query.h"
#include "scrivel/schema/index_record_option.h"
#include "src/base/thread_name.h"

namespace scrivel::indexer {

using error::ScrivelError;
using index::Opstamp;

namespace {

// How a worker thread ended; written by the thread before it ends.
struct WorkerOutcome {
  std::optional<ScrivelError> error;
  std::optional<std::string> fault;  // what escaped the worker that it did not expect
};

struct Worker {
  std::thread thread;
  std::shared_ptr<WorkerOutcome> outcome;
};

// The next batch holding an operation; none once the channel is closed
// and drained.
std::optional<OperationBatch> next_batch(OperationReceiver& receiver) {
  while (std::optional<OperationBatch> batch = receiver.recv()) {
    if (!batch->empty()) return batch;
  }
  return std::nullopt;
}

// Fills one segment from `first` (a batch holding an operation) and the
// following batches until the budget is reached or the channel ends,
// writes it and waits until the updater has registered it. The budget is
// checked after each whole batch.
void index_documents(std::size_t budget, const index::Index& index, OperationBatch first,
                     OperationReceiver& receiver, const SegmentUpdater& updater, DeleteCursor delete_cursor) {
  NewSegment segment = NewSegment::create(index);
  const index::SegmentId segment_id = segment.meta.id();
  SegmentWriter segment_writer = SegmentWriter::for_segment(budget, std::move(segment));
  std::optional<OperationBatch> batch(std::move(first));
  while (batch) {
    for (const AddOperation& operation : batch->operations()) segment_writer.add_document(operation);
    if (segment_writer.mem_usage() >= budget - MEMORY_MARGIN) break;
    batch = next_batch(receiver);
  }
  // A writer shutting down keeps nothing of what it still held.
  if (!updater.is_alive()) return;
  const std::uint32_t max_doc = segment_writer.max_doc();
  const std::vector<Opstamp> doc_opstamps = std::move(segment_writer).finalize();
  const index::SegmentMeta meta = index.new_segment_meta(segment_id, max_doc);
  std::optional<common::BitSet> alive_bitset = apply_deletes(index.segment(meta), delete_cursor, doc_opstamps);
  std::move(updater.schedule_add_segment(SegmentEntry(meta, delete_cursor, std::move(alive_bitset)))).wait();
}

struct WorkerContext {
  IndexWriterBomb bomb;
  OperationReceiver receiver;
  SegmentUpdater updater;
  DeleteCursor delete_cursor;
  std::size_t budget;
  index::Index index;
  std::size_t id;
  std::shared_ptr<WorkerOutcome> outcome;
};

void run_worker(WorkerContext& context) {
  std::string name = "scr-index";
  name += std::to_string(context.id % 1'000'000);
  ruvonex::base::set_current_thread_name(name);
  try {
    while (true) {
      std::optional<OperationBatch> first = next_batch(context.receiver);
      if (!first) {
        context.bomb.defuse();
        return;
      }
      // Deletions stamped before this segment's first document cannot
      // concern any of its documents.
      context.delete_cursor.skip_to(first->operations().front().opstamp);
      index_documents(context.budget, context.index, std::move(*first), context.receiver, context.updater,
                      context.delete_cursor);
    }
  } catch (const ScrivelError& e) {
    context.outcome->error.emplace(e);
  } catch (const std::exception& e) {
    context.outcome->fault.emplace(e.what());
  } catch (...) {
    context.outcome->fault.emplace("unknown failure");
  }
}

}  // namespace

struct IndexWriter::State {
  State(directory::DirectoryLock lock, index::Index index, index::IndexWriterOptions options, Stamper stamper,
        Opstamp committed_opstamp)
      : directory_lock(std::move(lock)),
        index(std::move(index)),
        options(options),
        stamper(std::move(stamper)),
        committed_opstamp(committed_opstamp) {}

  // Held until everything else is gone: the next writer may start then.
  directory::DirectoryLock directory_lock;
  const index::Index index;
  const index::IndexWriterOptions options;
  // Adds hold it shared while they stamp and send; a commit or the shutdown
  // holds it exclusively while it swaps the queue, so every add stamped
  // before a commit's opstamp went to the queue the commit drains.
  std::shared_mutex channel_mutex;
  // One commit at a time, so commits reach the updater in opstamp order.
  std::mutex commit_mutex;
  std::optional<IndexWriterStatus> status;  // guarded by channel_mutex; the current generation's
  std::optional<OperationSender> sender;    // guarded by channel_mutex; the queue's only sender
  std::vector<Worker> workers;              // guarded by channel_mutex
  std::size_t worker_id = 0;                // guarded by channel_mutex; next worker's number, never reused
  std::optional<SegmentUpdater> segment_updater;
  DeleteQueue delete_queue;
  const Stamper stamper;
  const Opstamp committed_opstamp;

  void recreate_channel() {
    auto [sender_end, receiver_end] = make_channel<OperationBatch>(index::OPERATION_CHANNEL_CAPACITY);
    sender = std::move(sender_end);
    status.emplace(std::move(receiver_end));
  }

  void add_indexing_worker() {
    std::optional<OperationReceiver> receiver = status->operation_receiver();
    if (!receiver) throw ScrivelError::error_in_thread(KILLED_WRITER_ERROR);
    auto outcome = std::make_shared<WorkerOutcome>();
    auto context = std::make_shared<WorkerContext>(WorkerContext{status->create_bomb(), std::move(*receiver),
                                                                 *segment_updater, delete_queue.cursor(),
                                                                 options.memory_budget_per_thread, index,
                                                                 worker_id, outcome});
    std::thread thread;
    try {
      thread = std::thread([context] { run_worker(*context); });
    } catch (const std::system_error& e) {
      // The context goes with its bomb: the generation cannot start.
      throw ScrivelError::io_error(common::IoError::from_errno(e.code().value()));
    }
    ++worker_id;
    workers.push_back(Worker{std::move(thread), std::move(outcome)});
  }

  void shutdown() noexcept {
    if (segment_updater) segment_updater->kill();
    std::vector<Worker> ended;
    {
      std::unique_lock lock(channel_mutex);
      // The workers finish what is queued, abandon it and end.
      sender.reset();
      ended.swap(workers);
    }
    for (Worker& worker : ended) worker.thread.join();
    // Last: a worker may still be waiting for its segment's registration.
    if (segment_updater) segment_updater->shut_down();
  }
};

IndexWriter IndexWriter::create(const index::Index& index, std::size_t overall_memory_budget) {
  return create_with_options(
      index, index::writer_options_for_budget(index::available_parallelism(), overall_memory_budget));
}

IndexWriter IndexWriter::create_with_num_threads(const index::Index& index, std::size_t num_threads,
                                                 std::size_t overall_memory_budget) {
  return create_with_options(index, index::writer_options_with_num_threads(num_threads, overall_memory_budget));
}

IndexWriter IndexWriter::create_with_options(const index::Index& index, const index::IndexWriterOptions& options) {
  directory::DirectoryLock lock = index::prepare_writer(index, options);
  const index::IndexMeta metas = index.load_metas();
  auto state = std::make_unique<State>(std::move(lock), index, options, Stamper(metas.opstamp), metas.opstamp);
  state->recreate_channel();
  state->segment_updater = SegmentUpdater::create(index, state->stamper, state->delete_queue.cursor());
  state->segment_updater->set_merge_hook(std::make_shared<MergeScheduler>());
  // From here on the writer's destructor shuts down what was started.
  IndexWriter writer(std::move(state));
  for (std::size_t i = 0; i < options.num_worker_threads; ++i) writer.state_->add_indexing_worker();
  return writer;
}

IndexWriter::IndexWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
IndexWriter::IndexWriter(IndexWriter&&) noexcept = default;

IndexWriter& IndexWriter::operator=(IndexWriter&& other) noexcept {
  if (this != &other) {
    if (state_) state_->shutdown();
    state_ = std::move(other.state_);
  }
  return *this;
}

IndexWriter::~IndexWriter() {
  if (state_) state_->shutdown();
}

const index::IndexWriterOptions& IndexWriter::options() const { return state_->options; }
Opstamp IndexWriter::committed_opstamp() const { return state_->committed_opstamp; }
const SegmentUpdater& IndexWriter::segment_updater() const { return *state_->segment_updater; }

Opstamp IndexWriter::add_document(schema::document::CompactDoc document) {
  std::shared_lock lock(state_->channel_mutex);
  const Opstamp opstamp = state_->stamper.stamp();
  if (!state_->status->is_alive() ||
      !state_->sender->send(OperationBatch(AddOperation{opstamp, std::move(document)}))) {
    throw ScrivelError::error_in_thread(KILLED_WRITER_ADD_ERROR);
  }
  return opstamp;
}

Opstamp IndexWriter::delete_term(const schema::Term& term) {
  // Deleting needs only which documents hold the term, not frequencies.
  try {
    return delete_query(query::TermQuery(term, schema::IndexRecordOption::Basic));
  } catch (const ScrivelError&) {
    return state_->stamper.stamp();
  }
}

Opstamp IndexWriter::delete_query(const query::Query& query) {
  query::WeightPtr weight = query.weight(query::EnableScoring::disabled_from_schema(state_->index.schema()));
  return state_->delete_queue.push(state_->stamper, std::move(weight));
}

PreparedCommit IndexWriter::prepare_commit() {
  State& state = *state_;
  std::unique_lock commit_turn(state.commit_mutex);
  std::unique_lock lock(state.channel_mutex);
  // Releasing the old sender closes the old queue once drained; each old
  // worker registers its last segment before it ends.
  state.recreate_channel();
  std::vector<Worker> previous;
  previous.swap(state.workers);
  std::optional<ScrivelError> failure;
  for (Worker& worker : previous) {
    worker.thread.join();
    if (failure) continue;
    if (worker.outcome->fault) {
      failure = ScrivelError::error_in_thread(*worker.outcome->fault);
    } else if (worker.outcome->error) {
      failure = *worker.outcome->error;
    }
  }
  // Always a full set again, also after a failure: adds made after a
  // failed commit must reach the next one.
  for (std::size_t i = 0; i < state.options.num_worker_threads; ++i) state.add_indexing_worker();
  if (failure) throw *failure;
  return PreparedCommit(*this, std::move(commit_turn), state.stamper.stamp());
}

Opstamp IndexWriter::commit() { return prepare_commit().commit(); }

future_result::FutureResult<Opstamp> PreparedCommit::commit_future() && {
  future_result::FutureResult<Opstamp> future =
      writer_->segment_updater().schedule_commit(opstamp_, std::move(payload_));
  // Scheduled: a later commit reaches the updater after this one.
  commit_turn_.unlock();
  return future;
}

Opstamp PreparedCommit::commit() && { return std::move(*this).commit_future().wait(); }

}  // namespace scrivel::indexer

namespace scrivel::index {

indexer::IndexWriter Index::writer(std::size_t overall_memory_budget) const {
  return indexer::IndexWriter::create(*this, overall_memory_budget);
}

indexer::IndexWriter Index::writer_with_num_threads(std::size_t num_threads,
                                                    std::size_t overall_memory_budget) const {
  return indexer::IndexWriter::create_with_num_threads(*this, num_threads, overall_memory_budget);
}

indexer::IndexWriter Index::writer_with_options(const IndexWriterOptions& options) const {
  return indexer::IndexWriter::create_with_options(*this, options);
}

}  // namespace scrivel::index
