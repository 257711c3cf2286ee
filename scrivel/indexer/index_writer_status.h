// IndexWriterStatus: the liveness of one generation of indexing workers
// (the workers serving one operation channel) and the receiving end from
// which the generation's workers clone theirs. The index writer creates a
// new status with every channel, at creation and at every commit.
//
// Each worker holds an IndexWriterBomb of its generation's status for its
// whole life. A worker that ends by seeing its channel closed defuses it;
// one that ends any other way (an error, an unexpected failure) lets it go
// off: the status is then dead, no further worker can join the generation
// and, once its last worker is gone, the channel has no receiver left, so
// adds fail until the next commit replaces the status.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "scrivel/indexer/operation_batch.h"
#include "scrivel/indexer/operation_channel.h"

namespace scrivel::indexer {

using OperationSender = ChannelSender<OperationBatch>;
using OperationReceiver = ChannelReceiver<OperationBatch>;

class IndexWriterBomb;

// Copies share one status.
class IndexWriterStatus {
 public:
  // Alive, holding the channel's receiving end.
  explicit IndexWriterStatus(OperationReceiver receiver)
      : inner_(std::make_shared<Inner>(std::move(receiver))) {}

  bool is_alive() const { return inner_->is_alive.load(); }
  // A new receiving end of the channel; none once the status is dead.
  std::optional<OperationReceiver> operation_receiver() const {
    std::shared_lock lock(inner_->mutex);
    return inner_->receive_channel;
  }
  // An armed bomb of this status.
  IndexWriterBomb create_bomb() const;

 private:
  friend class IndexWriterBomb;
  struct Inner {
    explicit Inner(OperationReceiver receiver) : receive_channel(std::move(receiver)) {}

    void kill() {
      is_alive.store(false);
      std::optional<OperationReceiver> released;
      std::unique_lock lock(mutex);
      released.swap(receive_channel);
    }

    std::atomic<bool> is_alive{true};  // read without the lock
    std::shared_mutex mutex;
    std::optional<OperationReceiver> receive_channel;  // guarded by mutex; none once killed
  };

  std::shared_ptr<Inner> inner_;  // never null
};

// Kills its status when destroyed while armed.
class IndexWriterBomb {
 public:
  IndexWriterBomb(IndexWriterBomb&&) noexcept = default;
  IndexWriterBomb& operator=(IndexWriterBomb&&) = delete;
  IndexWriterBomb(const IndexWriterBomb&) = delete;
  IndexWriterBomb& operator=(const IndexWriterBomb&) = delete;
  ~IndexWriterBomb() {
    if (inner_) inner_->kill();
  }

  // Disarms the bomb; the status is left as it is.
  void defuse() { inner_.reset(); }

 private:
  friend class IndexWriterStatus;
  explicit IndexWriterBomb(std::shared_ptr<IndexWriterStatus::Inner> inner)
      : inner_(std::move(inner)) {}

  std::shared_ptr<IndexWriterStatus::Inner> inner_;  // null once defused or moved from
};

inline IndexWriterBomb IndexWriterStatus::create_bomb() const { return IndexWriterBomb(inner_); }

}  // namespace scrivel::indexer
