#include "scrivel/directory/watch_callback.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "src/base/thread_name.h"

namespace scrivel::directory {
namespace {

struct Entry {
  explicit Entry(WatchCallback c) : callback(std::move(c)) {}
  const WatchCallback callback;
  bool released = false;  // guarded by the list's mutex; then never called again
};

// One broadcast thread, from its start until it is joined.
struct Run {
  std::uint64_t id = 0;
  std::thread thread;
  std::thread::id thread_id;  // kept while a joiner holds `thread`
  bool finished = false;      // guarded by the list's mutex; the thread only has to exit
  bool claimed = false;       // guarded by the list's mutex; a joiner took `thread`
};

bool is_current(const Run& run) { return run.thread_id == std::this_thread::get_id(); }

}  // namespace

struct WatchCallbackList::Shared {
  std::mutex mutex;
  std::condition_variable joined;            // a claimed run was joined and left `runs`
  std::vector<std::weak_ptr<Entry>> router;  // guarded by mutex
  std::list<Run> runs;                       // guarded by mutex; not yet joined
  std::uint64_t next_run_id = 0;             // guarded by mutex

  // Only the last holder releases the list: a broadcast thread holds it
  // until its very end, so every other run has ended then.
  ~Shared() {
    for (Run& run : runs) {
      if (!run.thread.joinable()) continue;
      if (is_current(run)) {
        run.thread.detach();
      } else {
        run.thread.join();
      }
    }
  }

  // Joins the runs numbered below `limit` (all: no limit), except the
  // calling thread's; waits for those another thread is joining. With
  // only_finished, joins only runs that have already ended their work.
  void join_runs(std::uint64_t limit, bool only_finished) {
    std::unique_lock lock(mutex);
    for (;;) {
      bool waiting = false;
      auto target = runs.end();
      for (auto it = runs.begin(); it != runs.end(); ++it) {
        if (it->id >= limit || is_current(*it) || (only_finished && !it->finished)) continue;
        if (it->claimed) {
          waiting = true;
        } else {
          target = it;
          break;
        }
      }
      if (target != runs.end()) {
        target->claimed = true;
        std::thread thread = std::move(target->thread);
        lock.unlock();
        thread.join();
        lock.lock();
        runs.erase(target);
        joined.notify_all();
      } else if (waiting && !only_finished) {
        joined.wait(lock);
      } else {
        return;
      }
    }
  }
};

struct WatchHandle::Subscription {
  Subscription(std::shared_ptr<WatchCallbackList::Shared> l, std::shared_ptr<Entry> e)
      : list(std::move(l)), entry(std::move(e)) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  ~Subscription() {
    std::uint64_t started = 0;
    {
      std::lock_guard lock(list->mutex);
      entry->released = true;
      started = list->next_run_id;
    }
    // A run started before may be calling the callback right now; a run
    // started later skips it.
    try {
      list->join_runs(started, false);
    } catch (const std::system_error&) {
      // Joining can only fail on a broken thread; nothing to do here.
    }
  }

  const std::shared_ptr<WatchCallbackList::Shared> list;
  const std::shared_ptr<Entry> entry;
};

WatchCallbackList::WatchCallbackList() : shared_(std::make_shared<Shared>()) {}

WatchHandle WatchCallbackList::subscribe(WatchCallback callback) {
  auto entry = std::make_shared<Entry>(std::move(callback));
  {
    std::lock_guard lock(shared_->mutex);
    shared_->router.push_back(entry);
  }
  return WatchHandle(std::make_shared<const WatchHandle::Subscription>(shared_, std::move(entry)));
}

namespace {

// The live entries, in list order; the caller holds the list's mutex.
std::vector<std::shared_ptr<Entry>> live_entries(std::vector<std::weak_ptr<Entry>>& router) {
  std::vector<std::shared_ptr<Entry>> live;
  std::size_t i = 0;
  while (i < router.size()) {
    std::shared_ptr<Entry> entry = router[i].lock();
    if (entry && !entry->released) {
      live.push_back(std::move(entry));
      ++i;
    } else {
      router[i] = std::move(router.back());
      router.pop_back();
    }
  }
  return live;
}

}  // namespace

std::vector<std::shared_ptr<const WatchCallback>> WatchCallbackList::list_callback() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(shared_->mutex);
    entries = live_entries(shared_->router);
  }
  std::vector<std::shared_ptr<const WatchCallback>> live;
  for (std::shared_ptr<Entry>& entry : entries) {
    const WatchCallback* callback = &entry->callback;
    live.emplace_back(std::move(entry), callback);
  }
  return live;
}

future_result::FutureResult<void> WatchCallbackList::broadcast() {
  // Runs that have ended their work are joined first: nobody else may.
  shared_->join_runs(UINT64_MAX, true);
  auto [result, sender] = future_result::FutureResult<void>::create("One of the callback panicked.");
  std::lock_guard lock(shared_->mutex);
  std::vector<std::shared_ptr<Entry>> entries = live_entries(shared_->router);
  if (entries.empty()) {
    sender.send();
    return std::move(result);
  }
  // Started under the lock, so that a release sees either the run or the
  // mark that makes it skip the callback.
  Run& run = shared_->runs.emplace_back();
  run.id = shared_->next_run_id++;
  try {
    run.thread = std::thread([shared = shared_, entries = std::move(entries), sender = std::move(sender),
                              id = run.id]() mutable {
      ruvonex::base::set_current_thread_name("watch-callbacks");
      bool failed = false;
      for (const std::shared_ptr<Entry>& entry : entries) {
        {
          std::lock_guard guard(shared->mutex);
          if (entry->released) continue;
        }
        try {
          entry->callback.call();
        } catch (...) {
          failed = true;
          break;
        }
      }
      // A failing callback drops the sender unsent: the result reports it.
      if (!failed) sender.send();
      // Released before the run counts as finished: they may hold the
      // last reference on anything, whose release may take time.
      entries.clear();
      {
        auto unsent = std::move(sender);
      }
      std::lock_guard guard(shared->mutex);
      for (Run& r : shared->runs) {
        if (r.id == id) r.finished = true;
      }
    });
    run.thread_id = run.thread.get_id();
  } catch (const std::system_error&) {
    // The sender went with the thread's arguments: the result reports it.
    shared_->runs.pop_back();
  }
  return std::move(result);
}

void WatchCallbackList::join_broadcasts() const { shared_->join_runs(UINT64_MAX, false); }

bool WatchCallbackList::on_broadcast_thread() const {
  std::lock_guard lock(shared_->mutex);
  return std::any_of(shared_->runs.begin(), shared_->runs.end(), [](const Run& run) { return is_current(run); });
}

}  // namespace scrivel::directory
