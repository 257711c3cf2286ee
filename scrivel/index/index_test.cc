/*
 * Exercises creating and reopening an index, and the steps that come before a writer starts:
 * splitting a memory budget, checking it and taking the writer lock. Tests that need a folder use
 * a TempDir, the others an index in RAM. Failures are observed through exception_of, which runs a
 * lambda and gives back the error it threw, or an empty result when nothing was thrown.
 */
#include "scrivel/index/index.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "scrivel/directory/mmap_directory.h"
#include "scrivel/directory/ram_directory.h"
#include "scrivel/error/error.h"
#include "scrivel/index/segment.h"
#include "scrivel/index/writer_options.h"
#include "src/base/base_testing.h"

namespace scrivel::index {
namespace {

using error::ErrorKind;
using error::ScrivelError;
using ruvonex::base::testing::TempDir;
using ruvonex::base::testing::exception_of;

schema::Schema test_schema() {
  schema::SchemaBuilder builder;
  builder.add_text_field("text", schema::TextOptions().set_stored());
  return builder.build();
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WriterOptions, ThreadCountAndBudgetPerThread) {
  struct Case {
    std::size_t parallelism, budget, threads, per_thread;
  };
  // For 8 processors and 119,999,999 bytes, eight threads would get 14,999,999 each, just under
  // the minimum, so the count drops to 7 with 17,142,857 each; one byte more allows all eight.
  // Sixteen processors are capped at 8 threads. The last case shows that a budget below the
  // minimum still yields one thread, whose share check_memory_budget would then refuse.
  const Case cases[] = {
      {8, 50'000'000, 3, 16'666'666},     {2, 50'000'000, 2, 25'000'000},   {1, 50'000'000, 1, 50'000'000},
      {8, 15'000'000, 1, 15'000'000},     {8, 29'999'999, 1, 29'999'999},   {8, 30'000'000, 2, 15'000'000},
      {8, 119'999'999, 7, 17'142'857},    {8, 120'000'000, 8, 15'000'000},  {16, 1'000'000'000, 8, 125'000'000},
      {4, 14'999'999, 1, 14'999'999},
  };
  for (const Case& c : cases) {
    const IndexWriterOptions options = writer_options_for_budget(c.parallelism, c.budget);
    EXPECT_EQ(options, (IndexWriterOptions{c.per_thread, c.threads, 4})) << c.parallelism << " " << c.budget;
  }
  EXPECT_GE(available_parallelism(), 1u);
}

TEST(WriterOptions, BudgetLimits) {
  struct Case {
    std::size_t per_thread;
    const char* message;  // null: accepted
  };
  // Both limits are inclusive: each is accepted itself, while the value just beyond it is refused.
  const Case cases[] = {
      {0, "An invalid argument was passed: 'The memory arena in bytes per thread needs to be at least 15000000.'"},
      {14'999'999, "An invalid argument was passed: 'The memory arena in bytes per thread needs to be at least 15000000.'"},
      {15'000'000, nullptr},
      {4'293'967'295, nullptr},
      {4'293'967'296, "An invalid argument was passed: 'The memory arena in bytes per thread cannot exceed 4293967295'"},
  };
  for (const Case& c : cases) {
    const auto e = exception_of<ScrivelError>([&] { check_memory_budget(IndexWriterOptions{c.per_thread, 1, 4}); });
    if (c.message == nullptr) {
      EXPECT_FALSE(e) << c.per_thread;
    } else {
      ASSERT_TRUE(e) << c.per_thread;
      EXPECT_EQ(e->kind(), ErrorKind::InvalidArgument);
      EXPECT_STREQ(e->what(), c.message);
    }
  }
}

TEST(WriterLock, OneWriterPerIndexAndFailuresReleaseTheLock) {
  TempDir dir;
  const Index on_disk = IndexBuilder().schema(test_schema()).create_in_dir(dir.path().string());
  const Index in_memory = IndexBuilder().schema(test_schema()).create_in_ram();
  // A budget within the limits, so a failure with these options comes from the lock and not from
  // the budget check.
  const IndexWriterOptions valid{20'000'000, 1, 4};
  for (const Index& index : {on_disk, in_memory}) {
    // A bad budget takes the lock, then gives it back.
    EXPECT_EQ(exception_of<ScrivelError>([&] { prepare_writer(index, IndexWriterOptions{0, 1, 4}); })->kind(),
              ErrorKind::InvalidArgument);
    // Kept in an optional so that the lock can be released in the middle of the loop body.
    std::optional<directory::DirectoryLock> first(prepare_writer(index, valid));
    // The lock is still held by first, so this attempt must fail at once, even within the same
    // process and through the same index.
    const auto busy = exception_of<ScrivelError>([&] { prepare_writer(index, valid); });
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->kind(), ErrorKind::LockFailure);
    EXPECT_STREQ(busy->what(),
                 "Failed to acquire Lockfile: LockBusy. Some(\"Failed to acquire index lock. If you are using a regular "
                 "directory, this means there is already an `IndexWriter` working on this `Directory`, in this "
                 "process or in a different process.\")");
    first.reset();
    // The returned lock is discarded inside the lambda, so this success leaves the index unlocked
    // for what follows.
    EXPECT_FALSE(exception_of<ScrivelError>([&] { prepare_writer(index, valid); }));
  }
  // A second handle opened on the same folder competes for the same lock.
  const Index reopened = Index::open_in_dir(dir.path().string());
  // Taken through one handle and held to the end of the test, so the other handle must find the
  // lock busy.
  const directory::DirectoryLock held = prepare_writer(on_disk, valid);
  EXPECT_EQ(exception_of<ScrivelError>([&] { prepare_writer(reopened, valid); })->kind(), ErrorKind::LockFailure);
}

TEST(Index, CreateThenReopenInAFolder) {
  TempDir dir;
  const std::string path = dir.path().string();
  EXPECT_FALSE(Index::exists(directory::MmapDirectory::open(path)));
  // Both values differ from the defaults, so a reopened index that fell back to default settings
  // would fail the comparison below.
  IndexSettings settings;
  settings.docstore_blocksize = 1000;
  settings.docstore_compress_dedicated_thread = false;
  const Index created = IndexBuilder().schema(test_schema()).settings(settings).create_in_dir(path);
  EXPECT_TRUE(Index::exists(directory::MmapDirectory::open(path)));

  const Index opened = Index::open_in_dir(path);
  EXPECT_EQ(opened.schema(), test_schema());
  EXPECT_EQ(opened.settings(), settings);
  const IndexMeta metas = opened.load_metas();
  EXPECT_TRUE(metas.segments.empty());
  EXPECT_EQ(metas.opstamp, 0u);

  // Creating over an existing index must fail without touching its meta.json, hence the comparison
  // of the bytes before and after.
  const std::string before = read_file(dir.file("meta.json"));
  const auto again = exception_of<ScrivelError>([&] { IndexBuilder().schema(test_schema()).create_in_dir(path); });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind(), ErrorKind::IndexAlreadyExists);
  EXPECT_EQ(read_file(dir.file("meta.json")), before);
}

TEST(Index, BuilderErrors) {
  // The two calls report a missing schema differently: creating gives an invalid argument, while
  // asking for the schema names the missing builder argument.
  EXPECT_STREQ(exception_of<ScrivelError>([] { IndexBuilder().create_in_ram(); })->what(),
               "An invalid argument was passed: 'no schema passed'");
  EXPECT_STREQ(exception_of<ScrivelError>([] { IndexBuilder().get_expect_schema(); })->what(),
               "Missing required index builder argument when open/create index: 'schema'");
  EXPECT_EQ(exception_of<ScrivelError>([] { Index::open_in_dir("/nonexistent/folder/for/sure"); })->kind(),
            ErrorKind::OpenDirectoryError);
  // The directory itself is valid but holds no meta.json, so the failure comes from reading, not
  // from opening a folder as in the case above.
  EXPECT_EQ(exception_of<ScrivelError>([] {
              Index::open(std::make_unique<directory::RamDirectory>(directory::RamDirectory::create()));
            })->kind(),
            ErrorKind::OpenReadError);
}

TEST(Index, CopiesShareTheSegmentInventory) {
  const Index index = IndexBuilder().schema(test_schema()).create_in_ram();
  const Index copy = index;  // NOLINT(performance-unnecessary-copy-initialization)
  // Must stay in a variable: the inventory lists live records only, and a discarded meta would
  // leave the list empty.
  const SegmentMeta meta = index.new_segment_meta(SegmentId::generate_random(), 3);
  // Registered through one handle and seen through its copy, so both must use the same inventory.
  const std::vector<SegmentMeta> listed = copy.inventory().all();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id(), meta.id());
  const Segment segment = copy.segment(meta);
  EXPECT_EQ(segment.relative_path(SegmentComponent::Store), meta.id().uuid_string() + ".store");
}

}  // namespace
}  // namespace scrivel::index
