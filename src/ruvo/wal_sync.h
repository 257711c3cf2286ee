// Making appended log records durable on a thread of its own.
//
// The log numbers its appends; a writer asks for everything up to its
// number (its ticket) to be synced, may go on with other work, and then
// waits for the ticket. One sync covers every record written before it
// starts, so writers that ask while a sync runs share the next one, and a
// writer's own work overlaps its sync.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ruvonex::ruvo::wal {

class WalSyncer {
 public:
  // Syncs (fdatasync) the file open as fd, which must stay open until this
  // is destroyed; path names it in errors.
  WalSyncer(int fd, std::string path);
  WalSyncer(const WalSyncer&) = delete;
  WalSyncer& operator=(const WalSyncer&) = delete;
  // Runs the sync asked for, if any, then ends the thread.
  ~WalSyncer();

  // Asks for the records up to ticket to be synced; returns at once.
  void request(std::uint64_t ticket);
  // Returns once the records up to ticket are durable; throws base::IoError
  // when the sync that covered them failed. Any thread may call it, with no
  // lock of the log's owner held.
  void wait(std::uint64_t ticket);
  // The records up to ticket are durable without a sync of this file (a
  // checkpoint holds them and emptied the log). The thread then ends once
  // it has nothing left to sync, so an idle log keeps none; the next
  // request starts it again.
  void settle(std::uint64_t ticket);

 private:
  void run();
  // Spins for a few microseconds whether done_up_to_ has reached ticket.
  bool done_soon(std::uint64_t ticket) const;
  // Spins for a few microseconds whether a ticket above `done` is asked for.
  bool requested_soon(std::uint64_t done) const;

  // Tickets in (from, to] whose sync failed with errno code.
  struct Failure {
    std::uint64_t from;
    std::uint64_t to;
    int code;
  };

  const int fd_;
  const std::string path_;
  std::mutex mutex_;
  std::condition_variable work_;  // to the thread: a ticket above done_up_to_ is asked for
  std::condition_variable done_;  // to the waiters: done_up_to_ moved
  std::uint64_t requested_ = 0;
  // Every ticket up to it has had its sync, or was settled.
  std::uint64_t done_up_to_ = 0;
  // Copies of requested_ and done_up_to_, written under the mutex and read
  // without it during the short spin before a blocked wait.
  std::atomic<std::uint64_t> requested_seen_{0};
  std::atomic<std::uint64_t> done_seen_{0};
  std::vector<Failure> failures_;
  bool stop_ = false;    // the destructor: end the thread
  bool retire_ = false;  // settled: end the thread when idle
  bool running_ = false;
  std::thread thread_;
};

}  // namespace ruvonex::ruvo::wal
