/*
 * Runs the replacement against real files in a fresh scratch folder per case and checks what is
 * left on disk. The first test covers success under each way of naming the temporary file; the
 * others make the write, the rename and the creation fail in turn. Folder listings show whether a
 * temporary file was left behind.
 */
#include "src/base/atomic_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <vector>

#include "src/base/io_error.h"
#include "src/base/base_testing.h"

namespace ruvonex::base {
namespace {

using testing::error_of;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

void put(File& f, const Bytes& bytes) { f.write_all_at(bytes, 0); }

std::vector<std::string> listing(const TempDir& dir) {
  auto names = list_folder(dir.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

ReplaceOptions random_names() {
  ReplaceOptions o;
  o.temp_name = ReplaceOptions::TempName::Random;
  o.sync_metadata = false;
  o.sync_folder = false;
  return o;
}

// The mask can only be read by setting it, so it is cleared and put back at once. In between,
// files created by another thread would get unmasked modes.
mode_t process_umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(ReplaceAtomically, ReplacesTheContentAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    std::function<ReplaceOptions(const TempDir&)> options;
    mode_t mode;
  };
  const std::vector<Case> cases = {
      {"default", [](const TempDir&) { return ReplaceOptions{}; }, 0666},
      {"given temporary path",
       [](const TempDir& dir) {
         ReplaceOptions o;
         o.temp_path = dir.file("data.other.tmp");
         return o;
       },
       0666},
      {"random temporary name", [](const TempDir&) { return random_names(); }, 0600},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const ReplaceOptions options = c.options(dir);
    const std::string target = dir.file("data.bin");
    // The first call creates the target and the second replaces an existing one. The second
    // content is shorter, so a leftover third byte would show up in the comparison.
    replace_atomically(
        target,
        [](File& f) {
          put(f, Bytes{1, 2, 3});
        },
        options);
    File reopened = replace_atomically(
        target,
        [](File& f) {
          put(f, Bytes{4, 5});
        },
        options);
    EXPECT_EQ(reopened.path(), target) << c.name;
    EXPECT_EQ(reopened.size(), 2u) << c.name;  // still open on the new content
    EXPECT_EQ(read_file(target), (Bytes{4, 5})) << c.name;
    EXPECT_EQ(listing(dir), std::vector<std::string>{"data.bin"}) << c.name;
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // With a umask of 022, mode 0666 becomes 0644, while 0600 stays 0600.
    EXPECT_EQ(st.st_mode & 0777, c.mode & ~process_umask()) << c.name;
  }
}

TEST(ReplaceAtomically, AFailedWriteKeepsTheOldFile) {
  for (const bool remove : {true, false}) {
    TempDir dir;
    const std::string target = dir.file("t");
    replace_atomically(target, [](File& f) { put(f, Bytes{1}); });
    ReplaceOptions o;
    o.remove_temp_on_write_failure = remove;
    EXPECT_EQ(error_of<std::runtime_error>([&] {
                replace_atomically(
                    target,
                    [](File& f) {
                      // Bytes reach the temporary file before the throw, so the failure comes with
                      // partly written content.
                      put(f, Bytes{9, 9});
                      throw std::runtime_error("disk full");
                    },
                    o);
              }),
              "disk full");
    EXPECT_EQ(read_file(target), Bytes{1});
    // The options leave temp_path empty, so the temporary file is the target's path plus ".tmp";
    // it remains only when removal is turned off.
    EXPECT_EQ(exists(target + ".tmp"), !remove);
  }
}

TEST(ReplaceAtomically, AFailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  // A folder that is not empty cannot be replaced by a file.
  const std::string target = dir.file("folder");
  ASSERT_EQ(::mkdir(target.c_str(), 0777), 0);
  File::open(target + "/inside", O_WRONLY | O_CREAT);
  // Creating, writing and syncing succeed for both kinds of name, so the rename is the first step
  // that can fail.
  for (const ReplaceOptions& o : {ReplaceOptions{}, random_names()}) {
    try {
      replace_atomically(
          target, [](File& f) { put(f, Bytes{1}); }, o);
      ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
      EXPECT_EQ(e.op(), IoOp::Rename);
      // The error names the target, not the temporary file, whose random name would tell the
      // caller nothing.
      EXPECT_EQ(e.path(), target);
    }
    EXPECT_EQ(listing(dir), std::vector<std::string>{"folder"});
  }
}

TEST(ReplaceAtomically, ATemporaryFileThatCannotBeCreatedIsAnOpenError) {
  TempDir dir;
  // The temporary file belongs in the target's folder, which does not exist here, so opening it
  // fails before the callback can run. With random names this also checks that ENOENT ends the
  // attempts.
  const std::string target = dir.file("missing_folder/t");
  for (const ReplaceOptions& o : {ReplaceOptions{}, random_names()}) {
    try {
      replace_atomically(
          target, [](File&) { ADD_FAILURE() << "write called"; }, o);
      ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
      EXPECT_EQ(e.op(), IoOp::Open);
      EXPECT_EQ(e.code(), ENOENT);
    }
  }
}

}  // namespace
}  // namespace ruvonex::base
