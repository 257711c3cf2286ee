// The writer under a power loss at every storage operation of a short run:
// what survives is only what was synced, and the index rebuilt from it
// holds the last acknowledged commit whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "scrivel/directory/directory_error.h"
#include "scrivel/directory/directory_testing.h"
#include "scrivel/directory/ram_directory.h"
#include "scrivel/indexer/index_writer.h"
#include "scrivel/indexer/merge_scheduler.h"
#include "scrivel/indexer/segment_updater.h"
#include "scrivel/indexer/writer_testing.h"

namespace scrivel::indexer::index_writer_power_loss_test {
namespace {

using error::ScrivelError;
using testing::committed_ids;
using testing::doc;
using testing::id_term;

// What a disk keeps through a power loss: a file's bytes as of the last
// folder sync after its terminate (the folder's sync also syncs the data of
// the files terminated before it), and the names of the folder as of its
// last sync. Counts the
// operations that change what is kept and loses power at the chosen one:
// that operation and every later one fail, and the disk is frozen.
class Disk {
 public:
  using Files = std::map<std::string, std::vector<std::uint8_t>>;

  // From now on, power is lost at the n-th operation (counting from 1).
  void arm(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    count_ = 0;
    power_loss_at_ = n;
  }

  // Throws when power is lost at this operation or before.
  void operation() {
    std::lock_guard lock(mutex_);
    if (!lost_ && ++count_ == power_loss_at_) {
      lost_ = true;
      kept_ = kept_locked();
    }
    if (lost_) throw common::IoError(common::IoErrorKind::Other, "power lost");
  }
  void created(const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.insert(name);
    data_[name].clear();
    terminated_.erase(name);
  }
  void deleted(const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.erase(name);
    renamed_.erase(name);
    terminated_.erase(name);
  }
  void terminated(const std::string& name, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    terminated_[name] = std::move(bytes);
  }
  // A file replaced through a synced temporary file and a rename: the disk
  // keeps the earlier file under the name until the folder is synced.
  void replaced(const std::string& name, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    names_.insert(name);
    renamed_[name] = std::move(bytes);
  }
  void folder_synced() {
    std::lock_guard lock(mutex_);
    synced_names_ = names_;
    for (auto& [name, bytes] : terminated_) data_[name] = std::move(bytes);
    terminated_.clear();
    for (auto& [name, bytes] : renamed_) data_[name] = std::move(bytes);
    renamed_.clear();
  }

  bool lost() const {
    std::lock_guard lock(mutex_);
    return lost_;
  }
  std::uint64_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // What the disk kept when power was lost.
  Files kept() const {
    std::lock_guard lock(mutex_);
    return kept_;
  }

 private:
  Files kept_locked() const {
    Files files;
    for (const std::string& name : synced_names_) {
      const auto it = data_.find(name);
      files[name] = it == data_.end() ? std::vector<std::uint8_t>{} : it->second;
    }
    return files;
  }

  std::uint64_t power_loss_at_ = 0;            // guarded by mutex_; 0: never
  mutable std::mutex mutex_;
  std::uint64_t count_ = 0;                    // guarded by mutex_
  bool lost_ = false;                          // guarded by mutex_
  std::set<std::string> names_;                // guarded by mutex_: the folder as the running system sees it
  std::set<std::string> synced_names_;         // guarded by mutex_
  std::map<std::string, std::vector<std::uint8_t>> data_;  // guarded by mutex_: bytes as of each file's last sync
  // guarded by mutex_: the bytes of files terminated since the last folder sync
  std::map<std::string, std::vector<std::uint8_t>> terminated_;
  // guarded by mutex_: the new bytes of names replaced since the last folder sync
  std::map<std::string, std::vector<std::uint8_t>> renamed_;
  Files kept_;                                 // guarded by mutex_
};

// A file writer whose terminate() hands the file's data to the next folder sync.
class DiskFileWriter final : public common::TerminatingWrite {
 public:
  DiskFileWriter(std::unique_ptr<common::TerminatingWrite> inner, std::shared_ptr<Disk> disk, std::string name)
      : inner_(std::move(inner)), disk_(std::move(disk)), name_(std::move(name)) {}

  std::size_t write(common::Bytes bytes) override {
    const std::size_t n = inner_->write(bytes);
    written_.insert(written_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  void flush() override { inner_->flush(); }
  void terminate_ref(common::AntiCallToken) override {
    disk_->operation();
    inner_->terminate();
    disk_->terminated(name_, std::move(written_));
  }

 private:
  std::unique_ptr<common::TerminatingWrite> inner_;
  std::shared_ptr<Disk> disk_;
  std::string name_;
  std::vector<std::uint8_t> written_;
};

// The running system's view of the files is the inner directory; the disk
// records what of it would survive.
class DiskDirectory final : public directory::testing::ForwardingDirectory {
 public:
  DiskDirectory(std::unique_ptr<directory::Directory> inner, std::shared_ptr<Disk> disk)
      : ForwardingDirectory(std::move(inner)), disk_(std::move(disk)) {}

  std::unique_ptr<Directory> box_clone() const override {
    return std::make_unique<DiskDirectory>(inner().box_clone(), disk_);
  }
  std::string debug() const override { return "DiskDirectory"; }
  void delete_file(const std::string& path) override {
    try {
      disk_->operation();
    } catch (const common::IoError& e) {
      throw directory::DeleteError::io_error(e, path);
    }
    ForwardingDirectory::delete_file(path);
    disk_->deleted(path);
  }
  directory::WritePtr open_write(const std::string& path) override {
    try {
      disk_->operation();
    } catch (const common::IoError& e) {
      throw directory::OpenWriteError::io_error(e, path);
    }
    directory::WritePtr writer = ForwardingDirectory::open_write(path);
    disk_->created(path);
    return std::make_unique<common::TerminatingBufWriter>(
        std::make_unique<DiskFileWriter>(std::move(*writer).into_inner(), disk_, path));
  }
  void atomic_write(const std::string& path, common::Bytes data) override {
    disk_->operation();
    ForwardingDirectory::atomic_write(path, data);
    disk_->replaced(path, std::vector<std::uint8_t>(data.begin(), data.end()));
  }
  void sync_directory() const override {
    disk_->operation();
    ForwardingDirectory::sync_directory();
    disk_->folder_synced();
  }
  // Locks live in the running system only (forwarded as they are): a power
  // loss releases them.

 private:
  std::shared_ptr<Disk> disk_;
};

std::unique_ptr<directory::Directory> directory_of(const Disk::Files& files) {
  auto ram = std::make_unique<directory::RamDirectory>(directory::RamDirectory::create());
  for (const auto& [name, bytes] : files) {
    directory::WritePtr writer = ram->open_write(name);
    writer->write_all(bytes);
    writer->terminate();
  }
  return ram;
}

// For every n, a scripted run of adds, deletions, commits and merges that
// loses power at its n-th storage operation: the index rebuilt from what
// the disk kept is the last commit that returned, or the one the power
// loss interrupted, and a new writer commits on it.
TEST(IndexWriterPowerLossTest, EveryPowerLossKeepsTheLastAcknowledgedCommit) {
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE("power lost at operation " + std::to_string(n));
    auto disk = std::make_shared<Disk>();
    const index::Index index = index::IndexBuilder().schema(testing::id_schema()).create(
        std::make_unique<DiskDirectory>(std::make_unique<directory::RamDirectory>(directory::RamDirectory::create()),
                                        disk));
    disk->arm(n);
    std::set<std::uint64_t> model;         // every add and deletion so far
    std::set<std::uint64_t> acknowledged;  // as of the last commit that returned
    std::set<std::uint64_t> interrupted;   // as of the commit under way, if it failed
    {
      std::optional<IndexWriter> writer;
      try {
        writer.emplace(IndexWriter::create_with_num_threads(index, 1, 15'000'000));
      } catch (const ScrivelError&) {
        ASSERT_TRUE(disk->lost());
      }
      if (writer) {
        writer->segment_updater().set_merge_policy(std::make_shared<testing::NoMergePolicy>());
        MergeScheduler scheduler;
        const auto commit = [&] {
          interrupted = model;
          writer->commit();
          acknowledged = model;
        };
        const auto merge_all = [&] {
          std::vector<index::SegmentId> ids;
          for (const auto& meta : index.load_metas().segments) ids.push_back(meta.id());
          if (ids.size() < 2) return;
          const Opstamp opstamp = writer->segment_updater().load_meta()->opstamp;
          std::move(
              scheduler.start_merge(writer->segment_updater(), MergeOperation(scheduler.inventory(), opstamp, ids)))
              .wait();
        };
        const auto add = [&](std::uint64_t id) {
          writer->add_document(doc(index, id));
          model.insert(id);
        };
        const auto remove = [&](std::uint64_t id) {
          writer->delete_term(id_term(index, id));
          model.erase(id);
        };
        const std::vector<std::function<void()>> script = {
            [&] { add(1); }, [&] { add(2); }, commit, [&] { add(3); },    [&] { remove(1); }, commit,
            [&] { add(4); }, commit,          merge_all, [&] { remove(3); }, [&] { add(5); },    commit,
            [&] { add(6); }, commit,          merge_all, commit,
        };
        for (const auto& step : script) {
          try {
            step();
          } catch (const ScrivelError&) {
            ASSERT_TRUE(disk->lost()) << "a failure without a power loss";
          }
        }
      }
    }
    if (!disk->lost()) {
      EXPECT_EQ(committed_ids(index), std::vector<std::uint64_t>(acknowledged.begin(), acknowledged.end()));
      ASSERT_GT(n, 1u);
      break;
    }
    const index::Index recovered = index::Index::open(directory_of(disk->kept()));
    const std::vector<std::uint64_t> found = committed_ids(recovered);
    if (found != std::vector<std::uint64_t>(acknowledged.begin(), acknowledged.end())) {
      EXPECT_EQ(found, std::vector<std::uint64_t>(interrupted.begin(), interrupted.end()))
          << "neither the last acknowledged commit nor the interrupted one";
    }
    IndexWriter writer = IndexWriter::create_with_num_threads(recovered, 1, 15'000'000);
    writer.add_document(doc(recovered, 99));
    writer.commit();
    std::vector<std::uint64_t> expected = found;
    expected.push_back(99);
    EXPECT_EQ(committed_ids(recovered), expected);
    ASSERT_LT(n, 1000u);
  }
}

}  // namespace
}  // namespace scrivel::indexer::index_writer_power_loss_test
