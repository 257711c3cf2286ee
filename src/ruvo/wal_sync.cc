#include "src/ruvo/wal_sync.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "src/base/io_error.h"
#include "src/base/thread_name.h"

namespace ruvonex::ruvo::wal {
namespace {

// fdatasync, retried while interrupted; 0 or the errno value.
int sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

constexpr std::size_t MAX_FAILURES = 64;

}  // namespace

WalSyncer::WalSyncer(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

WalSyncer::~WalSyncer() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void WalSyncer::request(std::uint64_t ticket) {
  {
    const std::lock_guard lock(mutex_);
    if (ticket <= requested_) return;
    requested_ = ticket;
    if (ticket <= done_up_to_) return;
    retire_ = false;
    if (!running_) {
      // A retired thread has left its loop; the join only collects it.
      if (thread_.joinable()) thread_.join();
      thread_ = std::thread([this] { run(); });
      running_ = true;
      return;
    }
  }
  work_.notify_one();
}

void WalSyncer::wait(std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return done_up_to_ >= ticket; });
  for (const Failure& failure : failures_) {
    if (failure.from < ticket && ticket <= failure.to) {
      throw base::IoError(base::IoOp::Sync, failure.code, path_);
    }
  }
}

void WalSyncer::settle(std::uint64_t ticket) {
  {
    const std::lock_guard lock(mutex_);
    retire_ = true;
    done_up_to_ = std::max(done_up_to_, ticket);
  }
  work_.notify_one();
  done_.notify_all();
}

void WalSyncer::run() {
  base::set_current_thread_name("ruvonex-walsync");
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || retire_ || requested_ > done_up_to_; });
    if (requested_ <= done_up_to_) {  // ending, nothing left to sync
      running_ = false;
      return;
    }
    // Everything requested so far was written before this point, so one
    // sync covers all of it.
    const std::uint64_t target = requested_;
    lock.unlock();
    const int code = sync_data(fd_);
    lock.lock();
    // A settle during the sync may already have covered some or all of it.
    if (target <= done_up_to_) continue;
    if (code != 0) {
      // Consecutive failures merge, so the list only grows when syncs
      // succeed in between.
      if (!failures_.empty() && failures_.back().to == done_up_to_ && failures_.back().code == code) {
        failures_.back().to = target;
      } else {
        // A waiter for a failure this old is long gone.
        if (failures_.size() == MAX_FAILURES) failures_.erase(failures_.begin());
        failures_.push_back({done_up_to_, target, code});
      }
    }
    done_up_to_ = target;
    done_.notify_all();
  }
}

}  // namespace ruvonex::ruvo::wal
