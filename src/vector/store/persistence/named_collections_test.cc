/*
 * Tests the path functions for named collections, first on strings alone and then against a real
 * store. The string tests cover the paths built, the names refused and the file names that map
 * back to a collection. The last test opens a collection at the computed path, flushes it and
 * reads the folder's entries back through the reverse mapping.
 */
#include "src/vector/store/persistence/named_collections.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/base/base_testing.h"
#include "src/vector/error/store_error.h"
#include "src/vector/store/persistence/store_open.h"

namespace ruvonex::vector::store::persistence::named_collections_test {
namespace {

using base::testing::error_of;
using base::testing::TempDir;

TEST(NamedCollections, ACollectionLivesInTheCollectionsFolderUnderItsName) {
  struct Case {
    std::string path;
    std::string name;
    std::string folder;
    std::string collection;
  };
  // A trailing slash on the database path must not double the separator, a ".ruvo" in that path
  // stays part of the folder's name, and name bytes outside ASCII pass the check unchanged.
  const Case cases[] = {
      {"db", "users", "db/collections", "db/collections/users"},
      {"/data/db/", "n_1", "/data/db/collections", "/data/db/collections/n_1"},
      {"/data/db.ruvo", "\xE6\x97\xA5\xE6\x9C\xAC_2", "/data/db.ruvo/collections",
       "/data/db.ruvo/collections/\xE6\x97\xA5\xE6\x9C\xAC_2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.name);
    EXPECT_EQ(collections_folder(c.path), c.folder);
    EXPECT_EQ(collection_path(c.path, c.name), c.collection);
    EXPECT_EQ(collection_main_file(c.path, c.name), c.collection + ".ruvo");
  }
}

TEST(NamedCollections, ANameThatCouldLeaveTheFolderIsRefused) {
  const std::string invalid = "Collection name must contain only alphanumeric characters and underscores";
  struct Case {
    std::string name;
    std::string message;
  };
  // The NUL case needs its length of 3: built from the literal alone, the string would be "a", a
  // valid name.
  const Case cases[] = {
      {"", "Collection name cannot be empty"},
      {"..", invalid},
      {".", invalid},
      {"a/b", invalid},
      {"/etc", invalid},
      {"users.ruvo", invalid},
      {std::string("a\0b", 3), invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of<StoreError>([&] { collection_path("db", c.name); }), c.message);
    EXPECT_EQ(error_of<StoreError>([&] { collection_main_file("db", c.name); }), c.message);
  }
}

TEST(NamedCollections, OnlyMainFilesNameACollection) {
  EXPECT_EQ(collection_of_main_file("users.ruvo"), "users");
  // Only the last extension is cut off, so the result can be a name that collection_path refuses.
  EXPECT_EQ(collection_of_main_file("a.b.ruvo"), "a.b");
  // "ruvo" has no dot before it, "users.ruvo.tmp" holds the extension but does not end in it, and
  // "users.RUVO" differs in case.
  for (const char* other : {"users", "users.wal", "users.wal.meta", "users.vecs", "users.records", "users.segments",
                            "users.ruvo.tmp", "ruvo", "users.RUVO"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(collection_of_main_file(other), std::nullopt);
  }
}

// The storage engine writes a collection's files where these functions
// say: its main file names the collection, and none of its other files do.
TEST(NamedCollections, TheFilesOfAnOpenedCollectionNameItOnce) {
  TempDir dir;
  const std::string parent = dir.file("db");
  std::filesystem::create_directories(collections_folder(parent));
  {
    // The inner scope destroys the store before the folder is listed.
    const auto store = open_with_dimensions(collection_path(parent, "users"), 2);
    store->set("a", {1.0f, 2.0f}, types::JsonValue());
    store->flush();
  }
  EXPECT_TRUE(std::filesystem::exists(collection_main_file(parent, "users")));
  std::vector<std::string> entries;
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(collections_folder(parent))) {
    const std::string file_name = entry.path().filename().string();
    entries.push_back(file_name);
    if (auto name = collection_of_main_file(file_name)) names.insert(*name);
  }
  // With the main file as the only entry, the check on the names would say nothing about the other
  // files.
  EXPECT_GT(entries.size(), 1u);
  EXPECT_EQ(names, std::set<std::string>{"users"});
}

}  // namespace
}  // namespace ruvonex::vector::store::persistence::named_collections_test
