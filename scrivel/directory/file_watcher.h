// FileWatcher: notices changes of one file ("meta.json" of an index folder)
// by polling it, also when another process changes it, and calls the watch
// callbacks after each change.
//
// The polling thread starts at the first watch() and runs while a handle
// that watch() returned lives. It is told to end when the watcher is
// destroyed (a sleeping poll is woken) and is joined when the last of
// those handles goes; it never waits for more than the broadcast under way.
// A watch() after that starts a new thread. The first checksum a thread
// obtains always triggers a broadcast.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "scrivel/directory/watch_callback.h"

namespace scrivel::directory {

inline constexpr std::chrono::milliseconds DEFAULT_WATCH_INTERVAL{500};

class FileWatcher {
 public:
  FileWatcher(std::string path, std::chrono::milliseconds interval = DEFAULT_WATCH_INTERVAL);
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;
  // Tells the thread to stop; the handles still alive join it.
  ~FileWatcher();

  // Subscribes the callback; the first call starts the polling thread.
  // Throws ScrivelError (SystemError "Failed to spawn meta file watcher
  // thread") when the thread cannot start.
  WatchHandle watch(WatchCallback callback);

  // CRC-32 of the file's lines without their terminators ("\n", or "\r\n"),
  // so line-break changes alone are no change. Nothing when the file cannot
  // be read or a line is not UTF-8.
  static std::optional<std::uint32_t> compute_checksum(const std::string& path);

  struct Shared;
  struct Poller;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace scrivel::directory
