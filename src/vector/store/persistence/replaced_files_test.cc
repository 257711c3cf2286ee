// A store whose database files are removed while it is open, and another
// database made at the same path: the first store's flushes and
// checkpoints write nothing there and say why, and dropping it leaves the
// second database's files alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "src/base/base_testing.h"
#include "src/vector/store/persistence/store_open.h"

namespace ruvonex::vector::store::persistence::replaced_files_test {
namespace {

using base::testing::error_of;
using base::testing::TempDir;
using types::JsonValue;
namespace fs = std::filesystem;

// Four components, to match the dimension of 4 that the tests set; vec(8) is {8, 1, -0.5, 1}.
std::vector<float> vec(int i) { return {static_cast<float>(i), 1.0f, -0.5f, static_cast<float>(i % 7)}; }

// The same prefix and count give the same ids, prefix0 to prefix(n-1), so a test can call this
// again to list the ids it expects.
std::vector<BatchItem> batch(const std::string& prefix, int n) {
  std::vector<BatchItem> items;
  for (int i = 0; i < n; ++i) items.push_back({prefix + std::to_string(i), vec(i), JsonValue()});
  return items;
}

// Every file under folder with its bytes.
std::map<std::string, std::string> folder_contents(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders get no entry of their own, but the iterator still goes into them, so files in
    // subfolders are compared too.
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    contents[fs::relative(entry.path(), folder).string()] = {std::istreambuf_iterator<char>(in),
                                                             std::istreambuf_iterator<char>()};
  }
  return contents;
}

void remove_database_files(const fs::path& folder) {
  // Subfolders go with their contents, while the folder itself stays for the next database.
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
}

std::vector<std::string> sorted_ids(const VectorStore& store) {
  std::vector<std::string> ids = store.ids();
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The old store keeps running after its files are gone and a second database takes the path; the
// folder's bytes are then compared after each attempt of the old store to write.
TEST(ReplacedFiles, AStoreWhosePathNamesAnotherDatabaseWritesNothingThere) {
  TempDir dir;
  const std::string path = dir.file("db");
  VectorStoreOptions options;
  options.dimensions = 4;
  auto old_store = open_with_options(path, options);
  old_store->set_batch(batch("a", 300));
  old_store->flush();
  // Leaves the old store with a change that no flush has written when its files disappear.
  old_store->set("a_unflushed", vec(1), JsonValue());
  remove_database_files(dir.path());

  // With the main file gone this creates a database instead of opening one. Creation refuses a
  // path where other database files remain, so the removal above has to take them all.
  auto new_store = open_with_options(path, options);
  new_store->set_batch(batch("b", 300));
  new_store->set("b_single", vec(2), JsonValue());
  new_store->flush();
  // The old store takes writes into memory and its own (unlinked) log.
  old_store->set_batch(batch("c", 300));
  old_store->set("c_single", vec(3), JsonValue());
  // Taken once both stores have finished their writes. The new store stays idle until the old one
  // is dropped, so a difference from this copy comes from the old store.
  const auto written = folder_contents(dir.path());
  ASSERT_TRUE(written.contains("db.ruvo"));

  const std::string refusal = "Database file was removed or replaced while the database was open (" +
                              path + ".ruvo)";
  const struct {
    const char* name;
    void (*run)(VectorStore&);
  } writes[] = {
      {"flush", [](VectorStore& s) { s.flush(); }},
      {"close's flush", [](VectorStore& s) { s.flush_if_changed(); }},
      {"log-size checkpoint", [](VectorStore& s) { s.checkpoint_wal_locked(); }},
  };
  // Comparing after each call, not once at the end, shows which of the writes touched the folder.
  for (const auto& write : writes) {
    EXPECT_EQ(error_of<StoreError>([&] { write.run(*old_store); }), refusal) << write.name;
    EXPECT_EQ(folder_contents(dir.path()), written) << write.name;
  }
  EXPECT_TRUE(old_store->files_replaced());
  // The answer belongs to a store and the files it opened, not to the path, which both stores
  // share.
  EXPECT_FALSE(new_store->files_replaced());
  EXPECT_TRUE(old_store->get("c0").has_value());
  // Dropping the store is one more chance to write or delete at the path, so the bytes are
  // compared again.
  old_store.reset();
  EXPECT_EQ(folder_contents(dir.path()), written);

  // The new database must still work after all this: reopened, it holds its 300 batch ids,
  // "b_single" and "b_late", and none of the old store's "a" or "c" ids.
  new_store->set("b_late", vec(4), JsonValue());
  new_store->flush();
  new_store.reset();
  const auto reopened = open(path);
  std::vector<std::string> expected;
  for (const BatchItem& item : batch("b", 300)) expected.push_back(item.id);
  expected.push_back("b_late");
  expected.push_back("b_single");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_ids(*reopened), expected);
}

// The main file's rewrite moves a new file to the path: the store's own
// replacement is no removal.
TEST(ReplacedFiles, TheStoresOwnRewritesKeepItInPlace) {
  TempDir dir;
  const std::string path = dir.file("db");
  VectorStoreOptions options;
  options.dimensions = 4;
  auto store = open_with_options(path, options);
  // Each round has its own prefix, so the ids never collide and the three flushes leave 150
  // records.
  for (int round = 0; round < 3; ++round) {
    store->set_batch(batch("r" + std::to_string(round) + "_", 50));
    store->flush();
    EXPECT_FALSE(store->files_replaced()) << round;
  }
  const std::vector<std::string> gone = {"r0_1", "r0_2"};
  store->delete_batch(gone);
  EXPECT_EQ(store->compact(), 2u);
  store->flush();
  EXPECT_FALSE(store->files_replaced());
  store.reset();
  // 3 rounds of 50 less the 2 deleted records make 148, read back from the files by a fresh open.
  EXPECT_EQ(open(path)->len(), 148u);
}

}  // namespace
}  // namespace ruvonex::vector::store::persistence::replaced_files_test
