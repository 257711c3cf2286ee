// Support for the crash tests: the test binary re-executes itself as a
// writer process that reports its progress through a pipe, and the test
// kills it with SIGKILL at a chosen report.
//
// The writer says "s" when it starts, "b <op>" when an operation begins and
// "a <op>" once the store has acknowledged it as durable.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/vector/error/store_error.h"
#include "src/vector/store/persistence/store_open.h"

namespace ruvonex::vector::store::persistence::testing {

// The writer's side of the pipe.
class Reporter {
 public:
  explicit Reporter(int fd) : fd_(fd) {}
  void started() { say("s\n"); }
  void beginning(std::size_t op) { say("b " + std::to_string(op) + "\n"); }
  // Once the store has acknowledged the operation as durable.
  void acknowledged(std::size_t op) { say("a " + std::to_string(op) + "\n"); }

 private:
  void say(const std::string& line) {
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
  }
  int fd_;
};

// What one writer reported before it died.
struct WriterRun {
  std::optional<std::size_t> last_acknowledged;
  std::optional<std::size_t> cut_off;  // begun and not acknowledged
};

// Runs this binary with `args` and the pipe's write end (as a decimal file
// descriptor) as its last argument, waits for `reports` reports, pauses
// `pause_us`, kills the writer and returns what it reported. A writer that
// runs out of operations first exits on its own.
inline WriterRun run_and_kill(const std::vector<std::string>& args, int reports, int pause_us) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const std::string fd_text = std::to_string(fds[1]);
  std::vector<const char*> argv = {"/proc/self/exe"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(fd_text.c_str());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(4);
  }
  ::close(fds[1]);
  FILE* in = ::fdopen(fds[0], "r");
  WriterRun run;
  char line[64];
  int seen = 0;
  bool killed = false;
  while (std::fgets(line, sizeof line, in) != nullptr) {
    if (line[0] == 'b') {
      run.cut_off = std::stoul(line + 2);
    } else if (line[0] == 'a') {
      run.last_acknowledged = std::stoul(line + 2);
      run.cut_off.reset();
    }
    if (!killed && ++seen >= reports) {
      if (pause_us > 0) ::usleep(pause_us);
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  if (!killed) ::kill(pid, SIGKILL);
  std::fclose(in);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
      << "writer failed with status " << status;
  return run;
}

// The kernel lets go of a killed process's file lock only once its memory
// maps are torn down, which may come a little after its exit is reported.
inline std::unique_ptr<VectorStore> open_after_writer_died(const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    try {
      return open(path);
    } catch (const StoreError& e) {
      const bool locked = std::string(e.what()).rfind("Database is locked", 0) == 0;
      if (!locked || attempt == 10'000) throw;
      ::usleep(1'000);
    }
  }
}

}  // namespace ruvonex::vector::store::persistence::testing
