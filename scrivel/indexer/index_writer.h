// IndexWriter: the one way documents enter and leave an index. It holds the
// index's writer lock for its whole life, so one writer exists per index
// directory at a time.
//
// A commit has two steps: prepare_commit() waits until everything added
// before it is in a registered segment and takes the commit's opstamp;
// PreparedCommit::commit() then publishes. A PreparedCommit dropped without
// commit() publishes nothing: "meta.json" stays as of the last commit, and
// the next commit publishes what this one would have.
//
// Every add, delete and commit takes an opstamp from one counter, shared
// with the segment updater (which also takes one whenever it considers
// merges). A deletion stamped D removes the matching documents added with a
// smaller stamp only. Added documents go through a bounded queue (10,000
// batches) to the indexing workers, threads "scr-index<n>", which fill
// segments up to their memory budget, write them and register them with
// the segment updater. A commit waits for the workers of the current queue
// to register everything added before it, then publishes every registered
// segment in "meta.json".
//
// add_document, delete_term and delete_query may be called from any number
// of threads, also while a commit runs (they wait for its hand-over of the
// queue). When a worker fails (a document the schema refuses, an I/O
// error), the writer is killed: adds fail until the next commit, which
// reports the failure and starts a full set of workers again. Documents
// added since the last successful commit are lost when the writer goes.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "scrivel/future_result/future_result.h"
#include "scrivel/index/index.h"
#include "scrivel/index/writer_options.h"
#include "scrivel/indexer/stamper.h"
#include "scrivel/query/query.h"
#include "scrivel/schema/document/default_document.h"
#include "scrivel/schema/term.h"

namespace scrivel::indexer {

// The text of every add refused by a killed writer.
inline constexpr const char* KILLED_WRITER_ADD_ERROR =
    "An index writer was killed.. A worker thread encountered an error (io::Error most likely) or panicked.";
// Why no new worker can start on a killed writer's queue.
inline constexpr const char* KILLED_WRITER_ERROR =
    "The index writer was killed. It can happen if an indexing worker encountered an Io error for instance.";
// The writer's bounds, as the index layer applies them when it splits a
// budget over threads (writer_options.h).
inline constexpr std::size_t MAX_INDEXING_THREADS = index::MAX_NUM_THREAD;
inline constexpr std::size_t MIN_THREAD_MEMORY_BUDGET = index::MEMORY_BUDGET_NUM_BYTES_MIN;
inline constexpr std::size_t MAX_THREAD_MEMORY_BUDGET = index::MEMORY_BUDGET_NUM_BYTES_MAX;
// A worker finishes its segment once its memory use comes this close to
// its budget.
inline constexpr std::size_t MEMORY_MARGIN = 1'000'000;

class SegmentUpdater;
class PreparedCommit;

class IndexWriter {
 public:
  // The writer of an index with an overall memory budget in bytes, split
  // over min(processors, 8) workers, fewer when each would get less than
  // 15,000,000 bytes. Throws ScrivelError: IoError when the processor
  // count is unknown, LockFailure when another writer holds the lock,
  // InvalidArgument for a budget out of bounds, and the errors of opening
  // the index's metadata or starting threads (IoError, SystemError).
  static IndexWriter create(const index::Index& index, std::size_t overall_memory_budget);
  // The same with a given worker count.
  static IndexWriter create_with_num_threads(const index::Index& index, std::size_t num_threads,
                                             std::size_t overall_memory_budget);
  // Options already chosen; throws as create.
  static IndexWriter create_with_options(const index::Index& index, const index::IndexWriterOptions& options);

  IndexWriter(IndexWriter&&) noexcept;
  IndexWriter& operator=(IndexWriter&&) noexcept;
  // Shuts down: uncommitted documents are dropped, a running merge ends
  // unregistered, every thread of the writer (workers, updater, merge
  // threads) is joined and the writer lock is released.
  ~IndexWriter();

  const index::IndexWriterOptions& options() const;
  // The opstamp of the commit the writer started from.
  index::Opstamp committed_opstamp() const;
  // The segment updater, shared with the workers (merge policy, tests).
  const SegmentUpdater& segment_updater() const;

  // Queues the document and returns its opstamp; waits while the queue is
  // full. Throws ScrivelError ErrorInThread (KILLED_WRITER_ADD_ERROR) when
  // the writer is killed; the opstamp is used up all the same.
  index::Opstamp add_document(schema::document::CompactDoc document);
  // Deletes every document holding the term added before the returned
  // opstamp. A term the index cannot look up deletes nothing but still
  // takes an opstamp.
  index::Opstamp delete_term(const schema::Term& term);
  // Deletes every document the query matches that was added before the
  // returned opstamp. Throws the ScrivelError of building its weight,
  // taking no opstamp.
  index::Opstamp delete_query(const query::Query& query);

  // The first step of a commit: waits until every document added so far is
  // in a registered segment, restarts the workers and takes the commit's
  // opstamp. Throws ScrivelError: the failure of a worker since the last
  // commit (the writer is usable again afterwards). The writer must
  // outlive the result; other commits wait until it is committed or
  // dropped, adds and deletes go on meanwhile.
  [[nodiscard]] PreparedCommit prepare_commit();
  // prepare_commit() followed by PreparedCommit::commit(): publishes every
  // registered segment with deletions up to the commit's opstamp, which it
  // returns. Throws the ScrivelError of either step.
  index::Opstamp commit();

  struct State;

 private:
  explicit IndexWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;  // null once moved from
};

// A prepared, not yet published commit. It holds the writer's commit turn
// until it is committed or dropped.
class PreparedCommit {
 public:
  PreparedCommit(PreparedCommit&&) noexcept = default;
  PreparedCommit& operator=(PreparedCommit&&) noexcept = default;
  // Without commit(): nothing is published.
  ~PreparedCommit() = default;

  index::Opstamp opstamp() const { return opstamp_; }
  // Stored in "meta.json" with the commit; none from prepare_commit().
  const std::optional<std::string>& payload() const { return payload_; }

  // Hands the commit to the segment updater and returns its future, which
  // gives the opstamp once "meta.json" is written. Later commits may be
  // prepared as soon as this returns; the updater runs them in order.
  future_result::FutureResult<index::Opstamp> commit_future() &&;
  // commit_future() and waits on it. Throws ScrivelError: the segment
  // updater's failure, leaving "meta.json" as of the previous commit.
  index::Opstamp commit() &&;

 private:
  friend class IndexWriter;
  PreparedCommit(IndexWriter& writer, std::unique_lock<std::mutex> commit_turn, index::Opstamp opstamp)
      : writer_(&writer), commit_turn_(std::move(commit_turn)), opstamp_(opstamp) {}

  IndexWriter* writer_;
  std::unique_lock<std::mutex> commit_turn_;  // the writer's commit mutex, held until committed or dropped
  index::Opstamp opstamp_;
  std::optional<std::string> payload_;
};

}  // namespace scrivel::indexer
