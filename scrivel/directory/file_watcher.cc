#include "scrivel/directory/file_watcher.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "scrivel/common/serialize.h"
#include "src/base/crc32.h"
#include "src/base/file.h"
#include "src/base/thread_name.h"

namespace scrivel::directory {

struct FileWatcher::Shared {
  Shared(std::string p, std::chrono::milliseconds i) : path(std::move(p)), interval(i) {}

  const std::string path;
  const std::chrono::milliseconds interval;
  WatchCallbackList callbacks;
  std::mutex mutex;
  std::weak_ptr<Poller> poller;  // guarded by mutex; alive while a handle of watch() lives
};

namespace {

// What the polling thread and its owner share.
struct PollState {
  std::mutex mutex;              // pairs with wake
  std::condition_variable wake;  // notified when stopping is set
  bool stopping = false;         // guarded by mutex
};

void poll_loop(FileWatcher::Shared& watcher, PollState& state) {
  std::optional<std::uint32_t> current;
  for (;;) {
    {
      std::lock_guard lock(state.mutex);
      if (state.stopping) return;
    }
    const std::optional<std::uint32_t> checksum = FileWatcher::compute_checksum(watcher.path);
    if (checksum && checksum != current) {
      current = checksum;
      try {
        watcher.callbacks.broadcast().wait();
      } catch (...) {
        // A failing callback is the broadcast's business; keep polling.
      }
    }
    std::unique_lock lock(state.mutex);
    if (state.wake.wait_for(lock, watcher.interval, [&] { return state.stopping; })) return;
  }
}

void request_stop(PollState& state) {
  {
    std::lock_guard lock(state.mutex);
    state.stopping = true;
  }
  state.wake.notify_all();
}

}  // namespace

// One polling thread, shared by the handles of watch(); the last handle
// stops and joins it.
struct FileWatcher::Poller {
  explicit Poller(std::shared_ptr<Shared> w) : watcher(std::move(w)), state(std::make_shared<PollState>()) {
    thread = std::thread([watcher = watcher, state = state] {
      ruvonex::base::set_current_thread_name("thread-scrivel-meta-file-watcher");
      try {
        poll_loop(*watcher, *state);
      } catch (...) {
        // Nothing may escape a thread; the watcher simply stops polling.
      }
    });
  }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  ~Poller() {
    request_stop(*state);
    // A callback that released the last handle runs on the broadcast the
    // thread is waiting for: the thread ends on its own once it returns.
    if (watcher->callbacks.on_broadcast_thread()) {
      thread.detach();
      return;
    }
    thread.join();
    watcher->callbacks.join_broadcasts();
  }

  const std::shared_ptr<Shared> watcher;
  const std::shared_ptr<PollState> state;
  std::thread thread;
};

FileWatcher::FileWatcher(std::string path, std::chrono::milliseconds interval)
    : shared_(std::make_shared<Shared>(std::move(path), interval)) {}

FileWatcher::~FileWatcher() {
  std::shared_ptr<Poller> poller;
  {
    std::lock_guard lock(shared_->mutex);
    poller = shared_->poller.lock();
  }
  if (poller) request_stop(*poller->state);
  // Should this have been the last reference, the release joins here.
}

WatchHandle FileWatcher::watch(WatchCallback callback) {
  WatchHandle handle = shared_->callbacks.subscribe(std::move(callback));
  std::shared_ptr<Poller> poller;
  {
    std::lock_guard lock(shared_->mutex);
    poller = shared_->poller.lock();
    if (!poller) {
      try {
        poller = std::make_shared<Poller>(shared_);
      } catch (const std::system_error&) {
        throw error::ScrivelError::system_error("Failed to spawn meta file watcher thread");
      }
      shared_->poller = poller;
    }
  }
  return std::move(handle).keeping(std::move(poller));
}

std::optional<std::uint32_t> FileWatcher::compute_checksum(const std::string& path) {
  std::vector<std::uint8_t> content;
  try {
    content = ruvonex::base::read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::uint32_t crc = 0;
  common::Bytes rest(content);
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '\n') ++end;
    const bool has_newline = end < rest.size();
    std::size_t line_len = end;
    if (has_newline && line_len > 0 && rest[line_len - 1] == '\r') --line_len;
    const common::Bytes line = rest.first(line_len);
    try {
      common::check_utf8(line);
    } catch (const common::IoError&) {
      return std::nullopt;
    }
    crc = ruvonex::base::crc32_extend(crc, line);
    rest = rest.subspan(has_newline ? end + 1 : end);
  }
  return crc;
}

}  // namespace scrivel::directory
