/*
 * Drives the segment updater through its public calls: segments are registered, deletions queued
 * and commits scheduled, then the outcome is read from the index, from the updater's loaded meta
 * and from its segment register. The fixture tests share one in-memory index, stamper and delete
 * queue, while tests that need a special directory or control over the updater's lifetime build
 * their own. Scheduling returns a future, and a test waits on it before it looks at results. Some
 * tests compare exact opstamps, so one more stamp drawn anywhere shifts their numbers. Thread
 * tests read the names of live threads to learn when the updater's have ended.
 */
#include "scrivel/indexer/segment_updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "scrivel/directory/directory_testing.h"
#include "scrivel/directory/ram_directory.h"
#include "scrivel/indexer/indexer_testing.h"
#include "src/base/base_testing.h"

namespace scrivel::indexer::segment_updater_test {
namespace {

using error::ScrivelError;
using index::SegmentId;
using index::SegmentMeta;
using ruvonex::base::testing::error_of;
using testing::matching;
using testing::write_segment;

// Returns the raw bytes, so a test can show that a failed commit left the file identical, not
// merely equivalent.
std::string meta_json(const index::Index& index) {
  const auto bytes = index.directory().atomic_read(index::META_FILEPATH);
  return std::string(bytes.begin(), bytes.end());
}

// Asks the index, not the updater's own loaded meta, and keeps the listed order, which the
// largest-first test compares.
std::vector<SegmentId> committed_ids(const index::Index& index) {
  std::vector<SegmentId> ids;
  for (const auto& meta : index.load_metas().segments) ids.push_back(meta.id());
  return ids;
}

// Reading /proc ties these tests to Linux, where a thread name holds at most 15 characters;
// "segment_updater" fills that exactly. Because the result is a set, two updaters alive at once
// would look like one.
std::set<std::string> engine_threads() {
  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    // A thread may exit between the listing and this open. The read then fails, name stays empty
    // and matches neither test below.
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name == "segment_updater" || name.rfind("merge_thread_", 0) == 0) names.insert(name);
  }
  return names;
}

// An updater released by its own thread ends that thread a moment after
// the last task's result arrived.
std::set<std::string> engine_threads_once_settled() {
  // Polls up to 2000 times with a pause of 1 ms, so a thread that never ends costs a few seconds
  // instead of a hang. The names are read again afterwards, and a failing assertion can print what
  // is left.
  for (int i = 0; i < 2000 && !engine_threads().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return engine_threads();
}

class SegmentUpdaterTest : public ::testing::Test {
 protected:
  SegmentEntry entry(const SegmentMeta& meta) { return SegmentEntry(meta, queue_.cursor()); }
  // Waits for the task, so the registration and the merge consideration that ends it are over when
  // the test reads the register or the hook.
  void add(const SegmentMeta& meta) { std::move(updater_.schedule_add_segment(entry(meta))).wait(); }
  // The stamp is drawn on the test's thread before the task is queued, and the commit's result is
  // that same opstamp.
  Opstamp commit() { return std::move(updater_.schedule_commit(stamper_.stamp(), std::nullopt)).wait(); }

  index::Index index_ = testing::ram_index();
  Stamper stamper_{0};
  DeleteQueue queue_;
  // Declared after the three members it is built from. Members are initialized in declaration
  // order, so moving it up would hand create() objects that do not exist yet.
  SegmentUpdater updater_ = SegmentUpdater::create(index_, stamper_, queue_.cursor());
};

TEST_F(SegmentUpdaterTest, CommitWritesSegmentsLargestFirst) {
  // The fixture's stamper starts at 0 and nothing has drawn from it yet, so the first commit gets
  // 0.
  EXPECT_EQ(commit(), 0u);
  const std::string empty = meta_json(index_);
  EXPECT_NE(empty.find("\"segments\": []"), std::string::npos);
  EXPECT_NE(empty.find("\"opstamp\": 0"), std::string::npos);

  const SegmentMeta small = write_segment(index_, 3), large = write_segment(index_, 10), middle = write_segment(index_, 5);
  // Registered in the order 3, 10, 5 documents and expected in the file as 10, 5, 3, which shows
  // that size and not registration decides the order.
  for (const auto& meta : {small, large, middle}) add(meta);
  // Registering publishes nothing: the loaded meta stays at the empty commit until the next one.
  EXPECT_TRUE(updater_.load_meta()->segments.empty());
  const Opstamp opstamp = commit();
  EXPECT_EQ(committed_ids(index_), (std::vector<SegmentId>{large.id(), middle.id(), small.id()}));
  EXPECT_EQ(updater_.load_meta()->opstamp, opstamp);
  EXPECT_EQ(updater_.load_meta()->segments.size(), 3u);
  const std::string text = meta_json(index_);
  // Together with the next check: the file ends in exactly one newline.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');
  EXPECT_TRUE(updater_.segment_manager().get_mergeable_segments({}).second.empty());
}

// Tasks run in scheduling order: a segment registered after a commit was
// scheduled waits for the next commit.
TEST_F(SegmentUpdaterTest, RegistrationAfterACommitWaitsForTheNextOne) {
  // With 2 documents against 1, the largest-first order also puts first ahead in the final
  // comparison.
  const SegmentMeta first = write_segment(index_, 2), second = write_segment(index_, 1);
  add(first);
  // Both tasks are queued before either is waited for, so the order observed is the updater's own
  // and not one imposed by the test's waiting.
  auto committing = updater_.schedule_commit(stamper_.stamp(), std::string("payload"));
  auto registering = updater_.schedule_add_segment(entry(second));
  std::move(committing).wait();
  std::move(registering).wait();
  EXPECT_EQ(committed_ids(index_), (std::vector<SegmentId>{first.id()}));
  EXPECT_EQ(updater_.load_meta()->payload, std::optional<std::string>("payload"));
  commit();
  EXPECT_EQ(committed_ids(index_), (std::vector<SegmentId>{first.id(), second.id()}));
}

// Every registration and commit ends by considering merges, which takes an
// opstamp: one add (0), its segment's registration (1), then the commit (2).
TEST_F(SegmentUpdaterTest, ConsideringMergesTakesAnOpstamp) {
  struct Step {
    const char* operation;
    Opstamp expected;
  };
  // Each step uses two stamps, its own and the one for considering merges, so the expected numbers
  // rise by two: the first commit takes 2 and 3, the second 4 and 5, the second add 6 and 7, and
  // the last commit gets 8.
  const std::vector<Step> steps = {{"add", 0}, {"commit", 2}, {"commit", 4}, {"add", 6}, {"commit", 8}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.operation);
    if (std::string(step.operation) == "add") {
      // Registration is not given a stamp, so the test draws the one that an add operation would
      // have used.
      EXPECT_EQ(stamper_.stamp(), step.expected);
      add(write_segment(index_, 1));
    } else {
      EXPECT_EQ(commit(), step.expected);
    }
  }
}

TEST_F(SegmentUpdaterTest, CommitAppliesDeletionsAndDropsEmptySegments) {
  const SegmentMeta kept = write_segment(index_, 4);
  add(kept);
  std::string emptied_store;
  {
    // The inner scope ends the test's own handle on this segment before the commit. Only the path
    // is carried out, for the check that the file is gone.
    const SegmentMeta emptied = write_segment(index_, 2);
    emptied_store = emptied.relative_path(index::SegmentComponent::Store);
    add(emptied);
  }
  queue_.push(stamper_, matching({0, 1}));  // every document of the second segment
  const Opstamp opstamp = commit();
  const auto segments = index_.load_metas().segments;
  // ASSERT rather than EXPECT, because indexing an empty vector below would be undefined
  // behaviour.
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].id(), kept.id());
  // The query also matches documents 0 and 1 of the kept segment, so it loses two of its four. The
  // deletes carry the commit's opstamp, not that of the queued deletion.
  EXPECT_EQ(segments[0].deletes(), (index::DeleteMeta{2, opstamp}));
  EXPECT_TRUE(index_.directory().exists(segments[0].relative_path(index::SegmentComponent::Delete)));
  // The emptied segment left the register, and the commit's collection
  // removed its files.
  EXPECT_EQ(updater_.segment_manager().segment_entries().size(), 1u);
  EXPECT_FALSE(index_.directory().exists(emptied_store));
  EXPECT_TRUE(index_.directory().exists(kept.relative_path(index::SegmentComponent::Store)));
}

// A memory directory that counts the reads of each file.
class ReadCountingDirectory final : public directory::testing::ForwardingDirectory {
 public:
  using Counts = std::map<std::string, int>;
  ReadCountingDirectory(std::unique_ptr<directory::Directory> inner, std::shared_ptr<Counts> reads,
                        std::shared_ptr<std::mutex> mutex)
      : ForwardingDirectory(std::move(inner)), reads_(std::move(reads)), mutex_(std::move(mutex)) {}
  // A clone shares the counter and the mutex, so reads through any copy land in the one map that
  // the test inspects. A clone with its own map would lose them.
  std::unique_ptr<directory::Directory> box_clone() const override {
    return std::make_unique<ReadCountingDirectory>(inner().box_clone(), reads_, mutex_);
  }
  common::FileSlice open_read(const std::string& path) const override {
    {
      // The lock covers only the counter and is released before the forwarded read, so concurrent
      // reads do not wait for each other's opening.
      const std::lock_guard lock(*mutex_);
      ++(*reads_)[path];
    }
    return ForwardingDirectory::open_read(path);
  }

 private:
  std::shared_ptr<Counts> reads_;
  // Guards *reads_, and the test takes it too whenever it touches the map.
  std::shared_ptr<std::mutex> mutex_;
};

// The commits after the first look their deletions up in the segment
// readers they opened before: of a segment whose deletes changed they read
// only the new deletes file, and with it every deletion so far.
TEST(SegmentUpdaterCommit, CommitsOpenEachSegmentOnce) {
  auto reads = std::make_shared<ReadCountingDirectory::Counts>();
  auto mutex = std::make_shared<std::mutex>();
  const index::Index index = testing::ram_index_builder().create(
      std::make_unique<ReadCountingDirectory>(directory::RamDirectory::create().box_clone(), reads, mutex));
  DeleteQueue queue;
  const Stamper stamper(0);
  const SegmentUpdater updater = SegmentUpdater::create(index, stamper, queue.cursor());
  const SegmentMeta first = write_segment(index, 5), second = write_segment(index, 4);
  std::move(updater.schedule_add_segment(SegmentEntry(first, queue.cursor()))).wait();
  std::move(updater.schedule_add_segment(SegmentEntry(second, queue.cursor()))).wait();
  {
    // Drops the reads made while the segments were written and registered, so that only the
    // commits are counted. The lock must be released before the next commit, since open_read takes
    // the same mutex.
    const std::lock_guard lock(*mutex);
    reads->clear();
  }

  std::vector<std::string> deletes_files;
  // Each round deletes one more document id in both segments, which hold 5 and 4 documents, so
  // neither is emptied and dropped. The deletes count grows 1, 2, 3, that is doc + 1.
  for (const query::DocId doc : {0u, 1u, 2u}) {
    queue.push(stamper, matching({doc}));
    const Opstamp opstamp = std::move(updater.schedule_commit(stamper.stamp(), std::nullopt)).wait();
    const auto segments = index.load_metas().segments;
    ASSERT_EQ(segments.size(), 2u);
    for (const SegmentMeta& meta : segments) {
      EXPECT_EQ(meta.deletes(), (index::DeleteMeta{doc + 1, opstamp}));
      deletes_files.push_back(meta.relative_path(index::SegmentComponent::Delete));
    }
  }
  const std::lock_guard lock(*mutex);
  for (const SegmentMeta& meta : {first, second}) {
    for (const index::SegmentComponent component :
         {index::SegmentComponent::Terms, index::SegmentComponent::Store, index::SegmentComponent::Postings,
          index::SegmentComponent::FastFields, index::SegmentComponent::FieldNorms}) {
      // Three commits but one read per file: the reader opened by the first commit serves the
      // later ones. A file never opened would show as 0, because operator[] inserts a zero.
      EXPECT_EQ((*reads)[meta.relative_path(component)], 1) << meta.relative_path(component);
    }
  }
  // The deletes of the first two commits are read by the next one; those
  // of the last are read by no commit yet.
  for (std::size_t i = 0; i < deletes_files.size(); ++i) {
    // Each round appended two paths, one per segment: indexes 0 to 3 come from the first two
    // commits, 4 and 5 from the last.
    EXPECT_EQ((*reads)[deletes_files[i]], i < 4 ? 1 : 0) << deletes_files[i];
  }
}

TEST_F(SegmentUpdaterTest, FailedDeletionLeavesTheLastCommit) {
  const SegmentMeta good = write_segment(index_, 3);
  add(good);
  commit();
  const std::string before = meta_json(index_);
  // A registered segment whose files are gone cannot take the deletion.
  const SegmentMeta broken = index_.new_segment_meta(SegmentId::generate_random(), 3);
  add(broken);
  queue_.push(stamper_, matching({0}));
  try {
    commit();
    ADD_FAILURE() << "committed a segment without files";
  } catch (const ScrivelError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::OpenReadError);
  }
  // The error arrives before meta.json is replaced, so the file keeps its bytes, and both segments
  // stay registered.
  EXPECT_EQ(meta_json(index_), before);
  EXPECT_EQ(updater_.segment_manager().segment_entries().size(), 2u);
}

// A memory directory whose replacement of "meta.json" fails while `fail` is set.
class FailingMetaDirectory final : public directory::testing::ForwardingDirectory {
 public:
  FailingMetaDirectory(std::unique_ptr<directory::Directory> inner, std::shared_ptr<std::atomic<bool>> fail)
      : ForwardingDirectory(std::move(inner)), fail_(std::move(fail)) {}
  // Clones share the flag, so the test can switch the failure on after the index has made its own
  // copies of the directory.
  std::unique_ptr<directory::Directory> box_clone() const override {
    return std::make_unique<FailingMetaDirectory>(inner().box_clone(), fail_);
  }
  void atomic_write(const std::string& p, common::Bytes d) override {
    // Throws before forwarding, so the earlier meta.json stays in place. Writes to other paths go
    // through, which confines the failure to publishing the commit.
    if (*fail_ && p == index::META_FILEPATH) throw common::IoError(common::IoErrorKind::Other, "disk full");
    ForwardingDirectory::atomic_write(p, d);
  }

 private:
  // Atomic because the test's thread sets it while the updater's thread may read it.
  std::shared_ptr<std::atomic<bool>> fail_;
};

TEST(SegmentUpdaterCommit, FailedMetaWriteIsReportedAndTheNextCommitWritesEverything) {
  const auto ram = directory::RamDirectory::create();
  // The index is created through the plain directory first, so that open() below finds a
  // meta.json. This works because the clones of one memory directory share their files.
  testing::ram_index_builder().create(ram.box_clone());
  auto fail = std::make_shared<std::atomic<bool>>(false);
  const index::Index index = index::Index::open(std::make_unique<FailingMetaDirectory>(ram.box_clone(), fail));
  DeleteQueue queue;
  const Stamper stamper(0);
  const SegmentUpdater updater = SegmentUpdater::create(index, stamper, queue.cursor());
  const SegmentMeta first = write_segment(index, 2), second = write_segment(index, 1);

  std::move(updater.schedule_add_segment(SegmentEntry(first, queue.cursor()))).wait();
  *fail = true;
  try {
    std::move(updater.schedule_commit(stamper.stamp(), std::nullopt)).wait();
    ADD_FAILURE() << "a commit whose meta.json was not written succeeded";
  } catch (const ScrivelError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::IoError);
  }
  EXPECT_TRUE(committed_ids(index).empty());
  // The registration took stamp 0 and the failed commit 1, yet the loaded meta still says 0: it
  // does not run ahead of the file.
  EXPECT_EQ(updater.load_meta()->opstamp, 0u);

  *fail = false;
  std::move(updater.schedule_add_segment(SegmentEntry(second, queue.cursor()))).wait();
  const Opstamp opstamp = std::move(updater.schedule_commit(stamper.stamp(), std::nullopt)).wait();
  // The first segment was registered only once, before the failure. It stayed in the register, so
  // this commit writes it along with the second.
  EXPECT_EQ(committed_ids(index), (std::vector<SegmentId>{first.id(), second.id()}));
  EXPECT_EQ(updater.load_meta()->opstamp, opstamp);
}

TEST_F(SegmentUpdaterTest, KilledUpdaterRefusesTasks) {
  add(write_segment(index_, 1));
  const std::string before = meta_json(index_);
  updater_.kill();
  EXPECT_FALSE(updater_.is_alive());
  const std::string killed = "System error.'Segment updater killed'";
  // The callback covers both scheduling and waiting, so the check holds whichever of the two
  // reports the refusal.
  EXPECT_EQ(error_of<ScrivelError>([&] { add(write_segment(index_, 1)); }), killed);
  EXPECT_EQ(error_of<ScrivelError>([&] { commit(); }), killed);
  // Called directly and not as a task. On a killed updater it neither throws nor writes, which the
  // unchanged file shows.
  updater_.save_metas(99, std::nullopt);
  EXPECT_EQ(meta_json(index_), before);
}

TEST_F(SegmentUpdaterTest, TaskEndingWithoutResultIsReported) {
  // The exception itself does not reach the waiter: "boom" is replaced by a general ScrivelError.
  auto future = updater_.schedule_task<int>([](const SegmentUpdater&) -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(error_of<ScrivelError>([&] { std::move(future).wait(); }),
            "System error.'A segment_updater future did not succeed. This should never happen.'");
  // The throwing task did not end the updater's thread, so a later task still returns its value.
  EXPECT_EQ(std::move(updater_.schedule_task<int>([](const SegmentUpdater&) { return 7; })).wait(), 7);
}

// Stands in for real merging: it records each request and runs nothing, so the segments of a
// started merge stay registered and can be offered again.
class RecordingHook final : public MergeHook {
 public:
  std::set<SegmentId> segments_in_merge() const override { return in_merge; }
  void start_merge(const SegmentUpdater&, Opstamp target_opstamp, std::vector<SegmentId> segment_ids) override {
    std::sort(segment_ids.begin(), segment_ids.end());
    started.emplace_back(target_opstamp, std::move(segment_ids));
  }
  // Plain members without a lock. The test changes or reads them only between tasks it has waited
  // for, and must keep doing so.
  std::set<SegmentId> in_merge;
  std::vector<std::pair<Opstamp, std::vector<SegmentId>>> started;
};

TEST_F(SegmentUpdaterTest, MergeCandidatesGoToTheHook) {
  auto hook = std::make_shared<RecordingHook>();
  updater_.set_merge_hook(hook);
  LogMergePolicyOptions pairs;
  // Two segments are enough for a merge, so the second registration would start one if the hook
  // did not report a as in flight.
  pairs.min_num_segments = 2;
  updater_.set_merge_policy(std::make_shared<LogMergePolicy>(pairs));

  const SegmentMeta a = write_segment(index_, 1), b = write_segment(index_, 1);
  add(a);
  EXPECT_TRUE(hook->started.empty());  // a lone segment is not merged
  hook->in_merge = {a.id()};
  add(b);
  EXPECT_TRUE(hook->started.empty());  // a is in flight
  hook->in_merge.clear();
  // Drawn to learn where the stamper stands: the registration below takes the next stamp, before +
  // 1, when it considers merges.
  const Opstamp before = stamper_.stamp();
  add(write_segment(index_, 1));
  ASSERT_EQ(hook->started.size(), 1u);
  EXPECT_EQ(hook->started[0].first, before + 1);  // the uncommitted merge's target: the stamp just taken
  // All three segments are candidates now, including a and b, which were passed over while a was
  // in flight.
  EXPECT_EQ(hook->started[0].second.size(), 3u);

  hook->started.clear();
  // The recorded merge never ran, so the commit finds the same segments again and asks for a merge
  // of them.
  const Opstamp commit_opstamp = commit();
  ASSERT_EQ(hook->started.size(), 1u);
  EXPECT_EQ(hook->started[0].first, commit_opstamp);  // committed merges: the last commit's opstamp
}

TEST(SegmentUpdaterThreads, NamedAndGoneOnceTheLastHandleIsReleased) {
  // Waits for threads left by earlier tests, which would otherwise be counted as this updater's.
  ASSERT_TRUE(engine_threads_once_settled().empty());
  const index::Index index = testing::ram_index();
  DeleteQueue queue;
  // The optional lets the test give up its handle at a chosen point instead of at the end of the
  // scope.
  std::optional<SegmentUpdater> updater = SegmentUpdater::create(index, Stamper(0), queue.cursor());
  EXPECT_EQ(engine_threads(), (std::set<std::string>{"segment_updater", "merge_thread_0", "merge_thread_1",
                                                     "merge_thread_2", "merge_thread_3"}));
  // The queued task holds the last handle: the updater is released on its
  // own thread.
  auto future = updater->schedule_task<void>([](const SegmentUpdater&) {
    // Keeps the task running past the reset() below, so that the test's handle is not the last one
    // to go.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  updater.reset();
  // The result still arrives although the test no longer holds the updater.
  std::move(future).wait();
  EXPECT_TRUE(engine_threads_once_settled().empty());
}

// The owner's shutdown waits for the queued task and joins every thread
// while its own handle still lives; nothing is accepted afterwards.
TEST(SegmentUpdaterThreads, ShutDownJoinsEveryThread) {
  ASSERT_TRUE(engine_threads_once_settled().empty());
  const index::Index index = testing::ram_index();
  DeleteQueue queue;
  const SegmentUpdater updater = SegmentUpdater::create(index, Stamper(0), queue.cursor());
  std::atomic<bool> ran = false;
  // The task refers to ran on this stack frame, so it must have finished before the test returns;
  // shut_down() waits for it.
  auto future = updater.schedule_task<void>([&](const SegmentUpdater&) {
    // Gives shut_down() time to start while the task is unfinished. Without the wait, ran would
    // most likely still be false at the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ran = true;
  });
  updater.shut_down();
  EXPECT_TRUE(ran.load());
  // The result of a finished task can still be collected after the shutdown.
  EXPECT_NO_THROW(std::move(future).wait());
  EXPECT_TRUE(engine_threads_once_settled().empty());
  EXPECT_EQ(error_of<ScrivelError>(
                [&] { std::move(updater.schedule_task<int>([](const SegmentUpdater&) { return 1; })).wait(); }),
            "System error.'Segment updater killed'");
}

TEST(SegmentUpdaterCreation, MetadataErrorIsReturnedAndNoThreadIsLeft) {
  const index::Index index = testing::ram_index();
  // With meta.json gone, create() cannot load the index's metadata and has to fail.
  index.directory().delete_file(index::META_FILEPATH);
  DeleteQueue queue;
  ASSERT_TRUE(engine_threads_once_settled().empty());
  EXPECT_THROW(SegmentUpdater::create(index, Stamper(0), queue.cursor()), ScrivelError);
  // Checked without the settling wait: once create() has thrown, no engine thread may remain even
  // for a moment.
  EXPECT_TRUE(engine_threads().empty());
}

}  // namespace
}  // namespace scrivel::indexer::segment_updater_test
