// The writer under concurrent use and under failing storage, against a
// model of opstamps: a commit stamped C holds every document added with a
// stamp A < C unless a deletion of its id stamped D has A < D < C.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "scrivel/directory/directory_error.h"
#include "scrivel/directory/directory_testing.h"
#include "scrivel/directory/ram_directory.h"
#include "scrivel/indexer/index_writer.h"
#include "scrivel/indexer/merge_scheduler.h"
#include "scrivel/indexer/segment_updater.h"
#include "scrivel/indexer/writer_testing.h"

namespace scrivel::indexer::index_writer_stress_test {
namespace {

using error::ScrivelError;
using testing::committed_ids;
using testing::doc;
using testing::engine_threads_once;
using testing::id_index;
using testing::id_term;

// Adds and deletions as the writer stamped them.
class OpstampModel {
 public:
  void add(Opstamp opstamp, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    adds_.emplace_back(opstamp, id);
  }
  void remove(Opstamp opstamp, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    deletes_[id].push_back(opstamp);
  }
  // The ids a commit stamped `commit` holds, sorted.
  std::vector<std::uint64_t> at(Opstamp commit) const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> ids;
    for (const auto& [added, id] : adds_) {
      if (added >= commit) continue;
      bool deleted = false;
      if (const auto it = deletes_.find(id); it != deletes_.end()) {
        for (const Opstamp d : it->second) deleted = deleted || (added < d && d < commit);
      }
      if (!deleted) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Opstamp, std::uint64_t>> adds_;        // guarded by mutex_
  std::map<std::uint64_t, std::vector<Opstamp>> deletes_;      // guarded by mutex_
};

// Eight threads add, delete by id and commit while merges of every level of
// two segments run; the last commit holds exactly what the model says, and
// so does the index reopened after the writer went.
TEST(IndexWriterStressTest, ConcurrentAddsDeletesAndCommitsMatchTheOpstampModel) {
  const index::Index index = id_index();
  OpstampModel model;
  Opstamp last_commit = 0;
  {
    IndexWriter writer = IndexWriter::create_with_num_threads(index, 3, 45'000'000);
    writer.segment_updater().set_merge_policy(
        std::make_shared<LogMergePolicy>(LogMergePolicyOptions{.min_num_segments = 2}));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(t);
        while (!stop.load()) {
          const std::uint64_t id = rng() % 64;
          const unsigned op = rng() % 100;
          if (op < 60) {
            model.add(writer.add_document(doc(index, id)), id);
          } else if (op < 95) {
            model.remove(writer.delete_term(id_term(index, id)), id);
          } else {
            const Opstamp commit = writer.commit();
            // What this commit published may already be replaced by a later
            // commit; the model holds for the last one only.
            (void)commit;
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    last_commit = writer.commit();
    EXPECT_EQ(committed_ids(index), model.at(last_commit));
  }
  EXPECT_EQ(engine_threads_once({}), std::multiset<std::string>{});
  // Merges that ended after the last commit kept its documents.
  EXPECT_EQ(index.load_metas().opstamp, last_commit);
  EXPECT_EQ(committed_ids(index), model.at(last_commit));
}

// A directory that fails its n-th creation, replacement, deletion or
// folder sync once armed (counting from 1), and counts them.
class FailingDirectory final : public directory::testing::ForwardingDirectory {
 public:
  struct Shared {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> fail_at{0};  // 0: never
    std::atomic<bool> failed{false};
  };

  FailingDirectory(std::unique_ptr<directory::Directory> inner, std::shared_ptr<Shared> shared)
      : ForwardingDirectory(std::move(inner)), shared_(std::move(shared)) {}

  std::unique_ptr<Directory> box_clone() const override {
    return std::make_unique<FailingDirectory>(inner().box_clone(), shared_);
  }
  std::string debug() const override { return "FailingDirectory"; }
  void delete_file(const std::string& path) override {
    if (fails()) throw directory::DeleteError::io_error(injected(), path);
    ForwardingDirectory::delete_file(path);
  }
  directory::WritePtr open_write(const std::string& path) override {
    if (fails()) throw directory::OpenWriteError::io_error(injected(), path);
    return ForwardingDirectory::open_write(path);
  }
  void atomic_write(const std::string& path, common::Bytes data) override {
    if (fails()) throw injected();
    ForwardingDirectory::atomic_write(path, data);
  }
  void sync_directory() const override {
    if (fails()) throw injected();
    ForwardingDirectory::sync_directory();
  }

 private:
  static common::IoError injected() { return common::IoError(common::IoErrorKind::Other, "injected failure"); }
  bool fails() const {
    const std::uint64_t n = ++shared_->count;
    if (n != shared_->fail_at.load()) return false;
    shared_->failed.store(true);
    return true;
  }

  std::shared_ptr<Shared> shared_;
};

// For every n, a scripted run whose n-th storage operation fails: the call
// that meets it fails, the reopened index shows what the last successful
// commit (or the merge after it) published, and a new writer commits again.
TEST(IndexWriterStressTest, EveryFailingStorageOperationLeavesTheLastCommit) {
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE("failing operation " + std::to_string(n));
    auto shared = std::make_shared<FailingDirectory::Shared>();
    auto ram = std::make_unique<directory::RamDirectory>(directory::RamDirectory::create());
    const std::unique_ptr<directory::Directory> ram_handle = ram->box_clone();
    const index::Index index =
        index::IndexBuilder().schema(testing::id_schema()).create(std::make_unique<FailingDirectory>(std::move(ram), shared));
    std::vector<std::uint64_t> published;  // what the last successful commit or merge published
    OpstampModel model;
    bool any_failed_call = false;
    {
      IndexWriter writer = IndexWriter::create_with_num_threads(index, 1, 15'000'000);
      writer.segment_updater().set_merge_policy(std::make_shared<testing::NoMergePolicy>());
      MergeScheduler scheduler;
      shared->count.store(0);
      shared->fail_at.store(n);
      // Each step is one call; true when it succeeded.
      const auto commit = [&] {
        const Opstamp opstamp = writer.commit();
        published = committed_ids(index);
        // Documents a failed worker held are lost, never others added.
        const std::vector<std::uint64_t> expected = model.at(opstamp);
        EXPECT_TRUE(std::includes(expected.begin(), expected.end(), published.begin(), published.end()));
      };
      const auto merge_all = [&] {
        std::vector<index::SegmentId> ids;
        for (const auto& meta : index.load_metas().segments) ids.push_back(meta.id());
        if (ids.size() < 2) return;
        const Opstamp opstamp = writer.segment_updater().load_meta()->opstamp;
        std::move(scheduler.start_merge(writer.segment_updater(), MergeOperation(scheduler.inventory(), opstamp, ids)))
            .wait();
        published = committed_ids(index);
      };
      const auto add = [&](std::uint64_t id) { model.add(writer.add_document(doc(index, id)), id); };
      const auto remove = [&](std::uint64_t id) { model.remove(writer.delete_term(id_term(index, id)), id); };
      const std::vector<std::function<void()>> script = {
          [&] { add(1); },    [&] { add(2); }, commit,           [&] { add(3); }, [&] { remove(1); }, commit,
          [&] { add(4); },    commit,          merge_all,        [&] { remove(3); }, [&] { add(5); }, commit,
          [&] { add(6); },    commit,          merge_all,        commit,
      };
      for (const auto& step : script) {
        try {
          step();
        } catch (const ScrivelError&) {
          any_failed_call = true;
        }
      }
    }
    shared->fail_at.store(0);
    const bool injected = shared->failed.load();
    // Nothing failed unless the failure was met.
    if (!injected) {
      EXPECT_FALSE(any_failed_call);
    }
    const index::Index reopened = index::Index::open(ram_handle->box_clone());
    EXPECT_EQ(committed_ids(reopened), published);
    IndexWriter writer = IndexWriter::create_with_num_threads(reopened, 1, 15'000'000);
    writer.add_document(doc(reopened, 99));
    writer.commit();
    std::vector<std::uint64_t> expected = published;
    expected.insert(std::upper_bound(expected.begin(), expected.end(), 99), 99);
    EXPECT_EQ(committed_ids(reopened), expected);
    if (!injected) break;
    ASSERT_LT(n, 1000u);
  }
}

}  // namespace
}  // namespace scrivel::indexer::index_writer_stress_test
