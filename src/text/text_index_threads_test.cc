// Every thread a text index starts ends with it: opening, committing,
// searching and dropping an index many times leaves the process with the
// threads it had, also when the drop comes while the reload that a commit
// triggers is still under way.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "src/base/base_testing.h"
#include "src/text/text_index.h"

namespace ruvonex::text {
namespace {

using base::testing::TempDir;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A thread that was joined may stay listed for an instant while the kernel
// releases it; a thread that is still running stays far longer.
std::size_t thread_count_after_joins(std::size_t expected) {
  std::size_t n = thread_count();
  for (int i = 0; i < 20 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = thread_count();
  }
  return n;
}

TEST(TextIndexThreads, OpenCommitSearchCloseCyclesLeaveNoThread) {
  constexpr int CYCLES = 200;
  TempDir dir;
  const std::size_t before = thread_count();
  for (const bool on_disk : {false, true}) {
    SCOPED_TRACE(on_disk ? "on disk" : "in memory");
    const std::string path = dir.file("text_index");
    for (int cycle = 0; cycle < CYCLES; ++cycle) {
      {
        TextIndex index = on_disk ? TextIndex::open_with_config(path, TextSearchConfig{})
                                  : TextIndex::open_in_memory_with_config(TextSearchConfig{});
        std::string id = "r";
        id += std::to_string(cycle);
        std::string word = "word";
        word += std::to_string(cycle % 7);
        index.index_document(id, "cycle " + word);
        index.commit();
        // Every other cycle drops the index right after its commit, while
        // the reload started by the new "meta.json" is likely still running.
        if (cycle % 2 == 0) {
          const auto hits = index.search(word, 1000);
          bool found = false;
          for (const auto& hit : hits) found = found || hit.id == id;
          ASSERT_TRUE(found) << "cycle " << cycle;
        }
      }
      ASSERT_EQ(thread_count_after_joins(before), before) << "cycle " << cycle;
    }
  }
}

// The reader picks up a commit without an explicit reload, through the
// directory's watch; dropping the index while that is pending ends it.
TEST(TextIndexThreads, WatchedReloadStillFollowsCommits) {
  const std::size_t before = thread_count();
  {
    TextIndex index = TextIndex::open_in_memory_with_config(TextSearchConfig{});
    const auto generation = [&] { return index.searcher().generation().generation_id(); };
    const auto start = generation();
    index.index_document("a", "alpha");
    index.commit();
    // One reload is the commit's own; the watch's follows on its thread.
    for (int i = 0; i < 5000 && generation() < start + 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(generation(), start + 2);
  }
  EXPECT_EQ(thread_count_after_joins(before), before);
}

}  // namespace
}  // namespace ruvonex::text
