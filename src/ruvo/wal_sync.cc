#include "src/ruvo/wal_sync.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "src/base/io_error.h"
#include "src/base/spin_wait.h"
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

// How long a writer spins for its sync, and the sync thread for the next
// request, before it blocks on the condition variable: a few microseconds,
// which catch a sync or a request that is about to land. A longer poll
// keeps a core busy for every waiting thread while the disk works, and
// takes the cores of the threads that have work (the one it waits for
// among them).
constexpr auto SPIN_FOR = std::chrono::microseconds(4);

// Calls done() until it holds or SPIN_FOR has passed; whether it held. The
// clock is read every 16 pauses, more often than in longer spins, so that
// the few microseconds are not overrun by much.
template <class Done>
bool poll(const Done& done) {
  return base::spin_until(SPIN_FOR, 16, done);
}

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
    requested_seen_.store(ticket, std::memory_order_release);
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

bool WalSyncer::done_soon(std::uint64_t ticket) const {
  return poll([&] { return done_seen_.load(std::memory_order_acquire) >= ticket; });
}

bool WalSyncer::requested_soon(std::uint64_t done) const {
  return poll([&] { return requested_seen_.load(std::memory_order_acquire) > done; });
}

void WalSyncer::wait(std::uint64_t ticket) {
  // The outcome is read under the mutex either way; polling only spares
  // the blocked wait.
  static_cast<void>(done_soon(ticket));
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
    done_seen_.store(done_up_to_, std::memory_order_release);
  }
  work_.notify_one();
  done_.notify_all();
}

void WalSyncer::run() {
  base::set_current_thread_name("ruvonex-walsync");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!stop_ && !retire_ && requested_ <= done_up_to_) {
      // A writer that logs record after record asks again shortly.
      const std::uint64_t done = done_up_to_;
      lock.unlock();
      static_cast<void>(requested_soon(done));
      lock.lock();
    }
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
    done_seen_.store(target, std::memory_order_release);
    done_.notify_all();
  }
}

}  // namespace ruvonex::ruvo::wal
