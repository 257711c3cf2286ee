#include "scrivel/directory/file_watcher.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "scrivel/common/serialize.h"
#include "src/base/crc32.h"
#include "src/base/file.h"
#include "src/base/thread_name.h"

namespace scrivel::directory {

struct FileWatcher::Shared {
  Shared(std::string p, std::chrono::milliseconds i) : path(std::move(p)), interval(i) {}

  enum State : std::uint32_t { CREATED = 0, RUNNING = 1, STOPPING = 2 };

  const std::string path;
  const std::chrono::milliseconds interval;
  WatchCallbackList callbacks;
  std::atomic<std::uint32_t> state{CREATED};
  std::mutex mutex;              // pairs with wake
  std::condition_variable wake;  // notified when state becomes STOPPING
};

namespace {

void poll_loop(const std::shared_ptr<FileWatcher::Shared>& shared) {
  std::optional<std::uint32_t> current;
  while (shared->state.load() == FileWatcher::Shared::RUNNING) {
    const std::optional<std::uint32_t> checksum = FileWatcher::compute_checksum(shared->path);
    if (checksum && checksum != current) {
      current = checksum;
      try {
        shared->callbacks.broadcast().wait();
      } catch (...) {
        // A failing callback is the broadcast's business; keep polling.
      }
    }
    std::unique_lock lock(shared->mutex);
    shared->wake.wait_for(lock, shared->interval,
                          [&] { return shared->state.load() != FileWatcher::Shared::RUNNING; });
  }
}

}  // namespace

FileWatcher::FileWatcher(std::string path, std::chrono::milliseconds interval)
    : shared_(std::make_shared<Shared>(std::move(path), interval)) {}

FileWatcher::~FileWatcher() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->state.store(Shared::STOPPING);
  }
  shared_->wake.notify_all();
}

WatchHandle FileWatcher::watch(WatchCallback callback) {
  WatchHandle handle = shared_->callbacks.subscribe(std::move(callback));
  std::uint32_t expected = Shared::CREATED;
  if (shared_->state.compare_exchange_strong(expected, Shared::RUNNING)) {
    try {
      std::thread([shared = shared_] {
        ruvonex::base::set_current_thread_name("thread-scrivel-meta-file-watcher");
        try {
          poll_loop(shared);
        } catch (...) {
          // Nothing may escape a thread; the watcher simply stops polling.
        }
      }).detach();
    } catch (const std::system_error&) {
      throw error::ScrivelError::system_error("Failed to spawn meta file watcher thread");
    }
  }
  return handle;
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
