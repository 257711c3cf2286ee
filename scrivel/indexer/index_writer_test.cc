#include "scrivel/indexer/index_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scrivel/indexer/merge_policy.h"
#include "scrivel/indexer/segment_updater.h"
#include "scrivel/indexer/writer_testing.h"

namespace scrivel::indexer::index_writer_test {
namespace {

using error::ErrorKind;
using error::ScrivelError;
using schema::document::CompactDoc;
using testing::committed_ids;
using testing::doc;
using testing::engine_threads;
using testing::engine_threads_once;
using testing::id_index;
using testing::id_term;

constexpr std::size_t BUDGET = 15'000'000;

// A document the segment writer refuses: text where the id must be a number.
CompactDoc bad_doc(const index::Index& index) {
  CompactDoc d;
  d.add_field_value(index.schema().get_field("id"), std::string_view("not a number"));
  return d;
}

// Every add, delete and commit takes one opstamp; so does the updater each
// time it considers merges, after a segment's registration and after a
// commit.
TEST(IndexWriterTest, OpstampsOfEachOperation) {
  const index::Index index = id_index();
  IndexWriter writer = IndexWriter::create_with_num_threads(index, 1, BUDGET);
  struct Step {
    const char* operation;
    index::Opstamp expected;
  };
  const std::vector<Step> steps = {
      {"add", 0},     // then registration 1
      {"commit", 2},  // then consideration 3
      {"add", 4},     {"delete", 5},  // registration 6
      {"commit", 7},  // consideration 8
      {"commit", 9},  // nothing added: no registration; consideration 10
      {"delete", 11},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.operation);
    const std::string operation = step.operation;
    if (operation == "add") {
      EXPECT_EQ(writer.add_document(doc(index, 1)), step.expected);
    } else if (operation == "delete") {
      EXPECT_EQ(writer.delete_term(id_term(index, 7)), step.expected);
    } else {
      EXPECT_EQ(writer.commit(), step.expected);
      EXPECT_EQ(index.load_metas().opstamp, step.expected);
    }
  }
}

// The first step of a commit publishes nothing; the second publishes
// everything added before the first, with the opstamp the first took.
TEST(IndexWriterTest, PreparedCommitPublishesOnlyWhenCommitted) {
  const index::Index index = id_index();
  IndexWriter writer = IndexWriter::create_with_num_threads(index, 2, 2 * BUDGET);
  writer.add_document(doc(index, 1));
  writer.add_document(doc(index, 2));
  PreparedCommit prepared = writer.prepare_commit();
  EXPECT_FALSE(prepared.payload().has_value());
  // Adds go on while the commit is prepared; they are not part of it.
  writer.add_document(doc(index, 3));
  EXPECT_TRUE(committed_ids(index).empty());
  EXPECT_EQ(index.load_metas().opstamp, 0u);
  const index::Opstamp opstamp = prepared.opstamp();
  EXPECT_EQ(std::move(prepared).commit(), opstamp);
  EXPECT_EQ(index.load_metas().opstamp, opstamp);
  EXPECT_EQ(committed_ids(index), (std::vector<std::uint64_t>{1, 2}));
  // commit_future gives the same through the updater's future.
  const index::Opstamp second = std::move(writer.prepare_commit()).commit_future().wait();
  EXPECT_EQ(index.load_metas().opstamp, second);
  EXPECT_EQ(committed_ids(index), (std::vector<std::uint64_t>{1, 2, 3}));
}

// A prepared commit dropped without committing leaves "meta.json" as it
// was; the next commit publishes what it would have, and commits go on.
TEST(IndexWriterTest, DroppedPreparedCommitLeavesTheIndexAsBefore) {
  const index::Index index = id_index();
  IndexWriter writer = IndexWriter::create_with_num_threads(index, 1, BUDGET);
  writer.add_document(doc(index, 1));
  const index::Opstamp first = writer.commit();
  writer.add_document(doc(index, 2));
  index::Opstamp dropped = 0;
  {
    PreparedCommit prepared = writer.prepare_commit();
    dropped = prepared.opstamp();
  }
  EXPECT_EQ(index.load_metas().opstamp, first);
  EXPECT_EQ(committed_ids(index), (std::vector<std::uint64_t>{1}));
  const index::Opstamp next = writer.commit();
  EXPECT_GT(next, dropped);
  EXPECT_EQ(committed_ids(index), (std::vector<std::uint64_t>{1, 2}));
}

// A deletion removes only documents added before it, in a new segment as
// in committed ones.
TEST(IndexWriterTest, DeletionsRemoveOnlyEarlierDocuments) {
  const index::Index index = id_index();
  {
    IndexWriter writer = IndexWriter::create_with_num_threads(index, 2, 2 * BUDGET);
    EXPECT_EQ(writer.options().num_worker_threads, 2u);
    writer.add_document(doc(index, 1));
    writer.add_document(doc(index, 2));
    writer.delete_term(id_term(index, 1));
    writer.add_document(doc(index, 1));
    writer.commit();
    EXPECT_EQ(committed_ids(index), (std::vector<std::uint64_t>{1, 2}));

    writer.add_document(doc(index, 3));
    writer.delete_term(id_term(index, 2));
    writer.delete_term(id_term(index, 3));
    writer.add_document(doc(index, 3));
    writer.add_document(doc(index, 4));
    writer.commit();
    EXPECT_EQ(committed_ids(index), (std::vector<std::uint64_t>{1, 3, 4}));
    // Uncommitted work goes with the writer.
    writer.add_document(doc(index, 5));
    writer.delete_term(id_term(index, 1));
  }
  EXPECT_EQ(committed_ids(index), (std::vector<std::uint64_t>{1, 3, 4}));
  IndexWriter writer = IndexWriter::create_with_num_threads(index, 1, BUDGET);
  EXPECT_EQ(writer.committed_opstamp(), index.load_metas().opstamp);
  writer.add_document(doc(index, 6));
  writer.commit();
  EXPECT_EQ(committed_ids(index), (std::vector<std::uint64_t>{1, 3, 4, 6}));
}

// An id kept only as a column still deletes by term; a term of a field that
// is neither indexed nor a column deletes nothing and still takes an opstamp.
TEST(IndexWriterTest, DeleteByTermOfAColumnOnlyField) {
  schema::SchemaBuilder builder;
  builder.add_field(schema::FieldEntry("id", schema::FieldType::u64(schema::NumericOptions().set_fast())));
  builder.add_text_field("title", schema::TextOptions().set_stored());
  const index::Index index = index::IndexBuilder().schema(builder.build()).create_in_ram();
  IndexWriter writer = IndexWriter::create_with_num_threads(index, 1, BUDGET);
  for (const std::uint64_t id : {1, 2, 3, 2}) writer.add_document(doc(index, id));
  writer.delete_term(id_term(index, 2));
  const schema::Term title_term = schema::Term::from_field_text(index.schema().get_field("title"), "some");
  const index::Opstamp before = writer.delete_term(title_term);
  EXPECT_GT(writer.commit(), before);
  EXPECT_EQ(committed_ids(index), (std::vector<std::uint64_t>{1, 3}));
}

TEST(IndexWriterTest, OneWriterPerIndexAndNoThreadOutlivesIt) {
  const index::Index index = id_index();
  {
    IndexWriter writer = IndexWriter::create_with_num_threads(index, 3, 3 * BUDGET);
    const std::multiset<std::string> threads = {"merge_thread_0", "merge_thread_1", "merge_thread_2", "merge_thread_3",
                                                "scr-index0",     "scr-index1",     "scr-index2",     "segment_updater"};
    EXPECT_EQ(engine_threads_once(threads), threads);
    try {
      IndexWriter::create_with_num_threads(index, 1, BUDGET);
      ADD_FAILURE() << "a second writer started";
    } catch (const ScrivelError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::LockFailure);
    }
    writer.add_document(doc(index, 1));
    writer.commit();
    // Worker numbers go on across generations.
    const std::multiset<std::string> next = {"merge_thread_0", "merge_thread_1", "merge_thread_2", "merge_thread_3",
                                             "scr-index3",     "scr-index4",     "scr-index5",     "segment_updater"};
    EXPECT_EQ(engine_threads_once(next), next);
  }
  EXPECT_EQ(engine_threads_once({}), std::multiset<std::string>{});
  IndexWriter second = IndexWriter::create_with_num_threads(index, 1, BUDGET);
  EXPECT_EQ(committed_ids(index), (std::vector<std::uint64_t>{1}));
}

// A writer dropped while merges may be queued or running waits for them:
// their threads are joined, none registers its segment, the lock is free
// and the last commit is whole.
TEST(IndexWriterTest, DropDuringMergesJoinsEveryThread) {
  const index::Index index = id_index();
  std::vector<std::uint64_t> expected;
  {
    IndexWriter writer = IndexWriter::create_with_num_threads(index, 1, BUDGET);
    LogMergePolicyOptions pairs;
    pairs.min_num_segments = 2;
    writer.segment_updater().set_merge_policy(std::make_shared<LogMergePolicy>(pairs));
    std::uint64_t next = 0;
    for (int segment = 0; segment < 4; ++segment) {
      for (int i = 0; i < 2000; ++i) {
        writer.add_document(doc(index, next));
        expected.push_back(next++);
      }
      writer.commit();  // considers merges of the committed segments
    }
  }
  // A joined thread may stay listed for an instant while the kernel
  // releases it.
  std::multiset<std::string> left = engine_threads();
  for (int i = 0; i < 20 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    left = engine_threads();
  }
  EXPECT_EQ(left, std::multiset<std::string>{});
  const IndexWriter next = IndexWriter::create_with_num_threads(index, 1, BUDGET);
  std::vector<std::uint64_t> ids = committed_ids(index);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, expected);
}

// Proposes one merge of every segment it is shown, once, in the order the
// test wants: segments with deletions first or last.
class MergeOnceInOrder final : public MergePolicy {
 public:
  explicit MergeOnceInOrder(bool deleted_first) : deleted_first_(deleted_first) {}
  std::vector<MergeCandidate> compute_merge_candidates(const std::vector<index::SegmentMeta>& segments) const override {
    if (segments.size() < 2 || fired_.exchange(true)) return {};
    std::vector<index::SegmentMeta> ordered = segments;
    std::stable_partition(ordered.begin(), ordered.end(),
                          [&](const index::SegmentMeta& meta) { return meta.has_deletes() == deleted_first_; });
    MergeCandidate candidate;
    for (const index::SegmentMeta& meta : ordered) candidate.segment_ids.push_back(meta.id());
    return {candidate};
  }
  std::string debug() const override { return "MergeOnceInOrder"; }

 private:
  const bool deleted_first_;
  mutable std::atomic<bool> fired_{false};
};

// After a reopen the first operation takes the opstamp of the last commit
// again, which is also the opstamp some committed segments record their
// deletions at. A deletion of that opstamp must reach a merge of the
// committed segments started before the next commit, whichever segment the
// merge lists first, and whether the merge ends before or after the commit.
TEST(IndexWriterTest, FirstDeletionAfterReopenSurvivesAMergeOfCommittedSegments) {
  for (const bool deleted_first : {false, true}) {
    SCOPED_TRACE(deleted_first ? "segment with deletions first" : "segment with deletions last");
    const index::Index index = id_index();
    {
      IndexWriter writer = IndexWriter::create_with_num_threads(index, 1, BUDGET);
      writer.segment_updater().set_merge_policy(std::make_shared<testing::NoMergePolicy>());
      writer.add_document(doc(index, 1));
      writer.add_document(doc(index, 2));
      writer.add_document(doc(index, 5));
      writer.commit();
      writer.add_document(doc(index, 3));
      writer.delete_term(id_term(index, 2));
      writer.commit();  // the first segment records its deletions at this commit's opstamp
    }
    const index::Opstamp committed = index.load_metas().opstamp;
    IndexWriter writer = IndexWriter::create_with_num_threads(index, 1, BUDGET);
    writer.segment_updater().set_merge_policy(std::make_shared<MergeOnceInOrder>(deleted_first));
    EXPECT_EQ(writer.delete_term(id_term(index, 1)), committed);
    writer.add_document(doc(index, 4));
    // The new segment's registration starts the merge of the two committed
    // ones, to the last commit's opstamp.
    writer.commit();
    EXPECT_TRUE(testing::eventually([&] { return index.searchable_segments().size() == 2; }));
    writer.commit();
    EXPECT_EQ(committed_ids(index), (std::vector<std::uint64_t>{3, 4, 5}));
  }
}

TEST(IndexWriterTest, BudgetBelowTheLeastIsRefusedAndReleasesTheLock) {
  const index::Index index = id_index();
  try {
    IndexWriter::create_with_num_threads(index, 1, BUDGET - 1);
    ADD_FAILURE() << "started";
  } catch (const ScrivelError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(e.text(), "The memory arena in bytes per thread needs to be at least 15000000.");
  }
  IndexWriter writer = IndexWriter::create_with_num_threads(index, 1, BUDGET);
}

// A worker finishes its segment once its memory use reaches its budget
// less the margin, and goes on with a new one.
TEST(IndexWriterTest, FullSegmentsAreFinishedAndANewOneStarted) {
  schema::SchemaBuilder builder;
  const schema::Field body = builder.add_text_field(
      "body", schema::TextOptions().set_indexing_options(schema::TextFieldIndexing().set_tokenizer("default")));
  const index::Index index = index::IndexBuilder().schema(builder.build()).create_in_ram();
  IndexWriter writer = IndexWriter::create_with_num_threads(index, 1, BUDGET);
  constexpr std::uint32_t NUM_DOCS = 3'000;
  std::string text;
  for (std::uint32_t d = 0; d < NUM_DOCS; ++d) {
    text.clear();
    // Distinct terms fill the term table and its arena.
    for (int t = 0; t < 100; ++t) {
      text += "w";
      text += std::to_string(d * 100 + t);
      text += ' ';
    }
    CompactDoc document;
    document.add_field_value(body, std::string_view(text));
    writer.add_document(std::move(document));
  }
  writer.commit();
  const std::vector<index::SegmentMeta> segments = index.load_metas().segments;
  std::uint32_t num_docs = 0;
  for (const auto& meta : segments) num_docs += meta.max_doc();
  EXPECT_GE(segments.size(), 2u);
  EXPECT_EQ(num_docs, NUM_DOCS);
}

// A worker that fails kills the writer: adds fail until the next commit,
// which reports the failure and starts the full set of workers again, so
// adds after it reach the commit after.
TEST(IndexWriterTest, WorkerFailureIsReportedByTheCommitThatFollows) {
  const index::Index index = id_index();
  IndexWriter writer = IndexWriter::create_with_num_threads(index, 2, 2 * BUDGET);
  writer.add_document(bad_doc(index));
  // The add that sees the writer killed comes a moment after the failure.
  std::string refused;
  for (int i = 0; i < 10'000 && refused.empty(); ++i) {
    try {
      writer.add_document(doc(index, 100));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } catch (const ScrivelError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ErrorInThread);
      refused = e.text();
    }
  }
  EXPECT_EQ(refused, KILLED_WRITER_ADD_ERROR);
  try {
    writer.commit();
    ADD_FAILURE() << "the commit hid the failure";
  } catch (const ScrivelError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::SchemaError);
  }
  const std::multiset<std::string> restarted = {"merge_thread_0", "merge_thread_1", "merge_thread_2",
                                                "merge_thread_3", "scr-index2",     "scr-index3",
                                                "segment_updater"};
  EXPECT_EQ(engine_threads_once(restarted), restarted);
  for (std::uint64_t id = 1; id <= 20; ++id) writer.add_document(doc(index, id));
  writer.commit();
  std::vector<std::uint64_t> ids = committed_ids(index);
  // Documents the surviving worker took before the failure may be there too.
  std::erase(ids, 100);
  std::vector<std::uint64_t> expected;
  for (std::uint64_t id = 1; id <= 20; ++id) expected.push_back(id);
  EXPECT_EQ(ids, expected);
}

}  // namespace
}  // namespace scrivel::indexer::index_writer_test
