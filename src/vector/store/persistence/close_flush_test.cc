// close's flush: a store whose files already hold all of it is not written
// again; every kind of change, and every open that had to repair the files,
// is.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "src/ruvo/ruvo_testing.h"
#include "src/text/install.h"
#include "src/vector/store/persistence/store_open.h"

namespace ruvonex::vector::store::persistence::close_flush_test {
namespace {

using ruvo::testing::TempDir;
using types::JsonValue;

std::vector<float> vec_for(int i) {
  return {static_cast<float>(i), 1.0f, static_cast<float>(i % 3), -2.0f};
}

std::string id_for(int i) {
  std::string id = "id";
  id += std::to_string(i);
  return id;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A database of 20 records, flushed and closed.
void write_database(const std::string& path) {
  VectorStoreOptions options;
  options.dimensions = 4;
  auto store = open_with_options(path, options);
  for (int i = 0; i < 20; ++i) {
    store->set(id_for(i), vec_for(i), JsonValue::parse("{\"n\": " + std::to_string(i) + "}"));
  }
  store->enable_edges();
  store->add_edge({id_for(0), id_for(1), "t", 1.0f, std::nullopt});
  store->flush();
}

TEST(CloseFlush, AStoreTheFilesHoldIsNotWrittenAgain) {
  TempDir dir;
  const std::string path = dir.file("db");
  write_database(path);
  const std::string main_file = file_bytes(path + ".ruvo");
  const auto written = std::filesystem::last_write_time(path + ".ruvo");

  auto store = open(path);
  // Reads and searches change nothing.
  const MetadataFilter filter = MetadataFilter::Gte{"n", 5};
  EXPECT_EQ(store->search_with_options(vec_for(3), 3, &filter, std::nullopt, std::nullopt).size(), 3u);
  EXPECT_EQ(store->search_with_options(vec_for(3), 3, nullptr, 50, std::nullopt).size(), 3u);
  EXPECT_TRUE(store->get(id_for(4)).has_value());
  store->ensure_index_ready();
  EXPECT_FALSE(store->flush_if_changed());
  store.reset();
  EXPECT_EQ(file_bytes(path + ".ruvo"), main_file);
  EXPECT_EQ(std::filesystem::last_write_time(path + ".ruvo"), written);

  // Right after a flush of this session there is nothing to write either.
  store = open(path);
  store->set(id_for(99), vec_for(99), JsonValue::parse("{}"));
  EXPECT_TRUE(store->flush_if_changed());
  EXPECT_FALSE(store->flush_if_changed());
}

// Every file under dir (the database's files and folders beside it), with
// its bytes and modification time.
struct FileState {
  std::string bytes;
  std::filesystem::file_time_type written;
  bool operator==(const FileState&) const = default;
};
std::map<std::string, FileState> files_under(const std::filesystem::path& dir) {
  std::map<std::string, FileState> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    files[entry.path().string()] = {file_bytes(entry.path().string()), entry.last_write_time()};
  }
  return files;
}

// An explicit flush with nothing changed since the last one writes nothing:
// no main file, text index commit, segments or secondary structures.
TEST(CloseFlush, AFlushOfAnUnchangedStoreWritesNothing) {
  text::install_text_index();
  TempDir dir;
  const std::string path = dir.file("db");
  write_database(path);
  auto store = open(path);
  store->enable_text_search();
  store->set_with_text("t1", vec_for(40), "some words to index", JsonValue::parse("{\"k\": 1}"));
  // One segment: two would start a background merge, whose files may land
  // after the snapshot below.
  store->optimize();
  store->flush();
  const auto before = files_under(dir.path());
  ASSERT_FALSE(before.empty());
  // Far enough apart for a rewrite to show in the times as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  store->flush();
  EXPECT_TRUE(files_under(dir.path()) == before);
  EXPECT_FALSE(store->flush_if_changed());

  // A change after it is written by the next flush, and kept.
  store->update(id_for(2), std::nullopt, JsonValue::parse("{\"n\": 88}"));
  store->flush();
  EXPECT_FALSE(files_under(dir.path()) == before);
  store.reset();
  store = open(path);
  EXPECT_EQ(store->get(id_for(2))->second, JsonValue::parse("{\"n\": 88}"));
  EXPECT_TRUE(store->get("t1").has_value());
}

// Replaced and deleted records keep their nodes in the engine until a
// compaction, and the saved segments with them: an open maps those segments
// as they are instead of building the index again, so the store is clean.
TEST(CloseFlush, SegmentsWithTombstonedNodesReopenAsSaved) {
  TempDir dir;
  const std::string path = dir.file("db");
  write_database(path);
  {
    auto store = open(path);
    // (A replace would add a segment, and a merge finishing after the
    // flush would leave segments of a newer generation.)
    const std::vector<std::string> ids{id_for(2), id_for(3)};
    store->delete_batch(ids);
    store->flush();
    ASSERT_EQ(store->info().deleted_count, 2u) << "the flush must leave the tombstones";
  }
  auto store = open(path);
  EXPECT_FALSE(store->flush_if_changed());
  EXPECT_EQ(store->len(), 18u);
  const auto hits = store->search_with_options(vec_for(2), 20, nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(hits.size(), 18u);
  for (const auto& hit : hits) EXPECT_TRUE(hit.id != id_for(2) && hit.id != id_for(3)) << hit.id;

  // Dead nodes of several sessions past the share at which a flush
  // compacts (6 of 20 here): the open builds the index without them.
  const std::vector<std::string> more{id_for(4), id_for(5), id_for(6), id_for(7)};
  store->delete_batch(more);
  store->flush();
  store.reset();
  store = open(path);
  EXPECT_TRUE(store->flush_if_changed());
  EXPECT_EQ(store->search_with_options(vec_for(2), 20, nullptr, std::nullopt, std::nullopt).size(), 14u);
}

// A flush that compacts builds a new index; its segments must go to files
// of new names. Were one written over a file the saved manifest lists, a
// crash before the new manifest replaced the old one would leave the old
// main file with a graph numbered for other slots.
TEST(CloseFlush, ACompactingFlushWritesNoSegmentFileTheSavedManifestLists) {
  TempDir dir;
  const std::string path = dir.file("db");
  write_database(path);
  std::map<std::string, std::string> saved;
  for (const auto& entry : std::filesystem::directory_iterator(path + ".segments")) {
    if (entry.path().extension() == ".bin") saved[entry.path().string()] = file_bytes(entry.path().string());
  }
  ASSERT_FALSE(saved.empty());

  auto store = open(path);
  const std::vector<std::string> ids{id_for(1), id_for(4), id_for(7), id_for(10), id_for(13), id_for(16)};
  store->delete_batch(ids);
  store->flush();
  ASSERT_EQ(store->info().deleted_count, 0u) << "the flush must compact";
  for (const auto& [file, bytes] : saved) {
    if (std::filesystem::exists(file)) {
      EXPECT_EQ(file_bytes(file), bytes) << file << " was written over";
    }
  }
  store.reset();
  store = open(path);
  EXPECT_EQ(store->search_with_options(vec_for(2), 20, nullptr, std::nullopt, std::nullopt).size(), 14u);
}

// Each change, made on a freshly opened clean store, makes close flush, and
// what it changed is there after a reopen. (Whether that reopen is clean in
// turn depends on the engine: a merge that finished after the flush leaves
// segments of a newer generation, which the open rebuilds.)
TEST(CloseFlush, EveryKindOfChangeIsFlushed) {
  struct Case {
    const char* name;
    std::function<void(VectorStore&)> change;
    std::function<bool(const VectorStore&)> kept;
  };
  const Case cases[] = {
      {"set", [](VectorStore& s) { s.set("new", vec_for(50), JsonValue::parse("{}")); },
       [](const VectorStore& s) { return s.get("new").has_value(); }},
      {"update metadata",
       [](VectorStore& s) { s.update(id_for(2), std::nullopt, JsonValue::parse("{\"n\": 77}")); },
       [](const VectorStore& s) { return s.get(id_for(2))->second == JsonValue::parse("{\"n\": 77}"); }},
      {"delete",
       [](VectorStore& s) {
         const std::vector<std::string> ids{id_for(3)};
         s.delete_batch(ids);
       },
       [](const VectorStore& s) { return !s.get(id_for(3)).has_value(); }},
      {"ef_search", [](VectorStore& s) { s.set_ef_search(321); },
       [](const VectorStore& s) { return s.ef_search() == 321; }},
      {"edge", [](VectorStore& s) { s.add_edge({id_for(4), id_for(5), "t", 2.0f, std::nullopt}); },
       [](const VectorStore& s) {
         return s.read_edges([](const edge_store::EdgeStore* edges) {
           return edges->get_edges(id_for(4), edge_store::EdgeDirection::Outgoing, std::nullopt).size();
         }) == 1u;
       }},
      {"compact",
       [](VectorStore& s) {
         const std::vector<std::string> ids{id_for(6), id_for(7)};
         s.delete_batch(ids);
         s.flush();
         s.compact();
       },
       [](const VectorStore& s) { return s.len() == 18u && s.get(id_for(8)).has_value(); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("db");
    write_database(path);
    {
      auto store = open(path);
      ASSERT_FALSE(store->flush_if_changed()) << c.name;
      c.change(*store);
      EXPECT_TRUE(store->flush_if_changed()) << c.name;
    }
    EXPECT_TRUE(c.kept(*open(path))) << c.name;
  }
}

// An open that replayed logged records did work the files do not hold yet.
TEST(CloseFlush, AnOpenThatReplayedTheLogFlushes) {
  TempDir dir;
  const std::string path = dir.file("db");
  write_database(path);
  {
    auto store = open(path);
    store->set("logged", vec_for(30), JsonValue::parse("{}"));  // durable in the log only
  }
  auto store = open(path);
  EXPECT_TRUE(store->get("logged").has_value());
  EXPECT_TRUE(store->flush_if_changed());
  store.reset();
  EXPECT_TRUE(open(path)->get("logged").has_value());
}

// A flush that freezes a second segment calls for a background merge of
// both (1,201 vectors). An explicit flush leaves it running once its files
// are written; close's flush starts none, its store being about to go.
// optimize tells which: it waits for a pending merge and then finds one
// segment (no vector reordered), or merges the two itself.
TEST(CloseFlush, OnlyAnExplicitFlushLeavesABackgroundMergeRunning) {
  TempDir dir;
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "close's flush" : "flush");
    VectorStoreOptions options;
    options.dimensions = 4;
    auto store = open_with_options(dir.file(closing ? "closed" : "flushed"), options);
    std::vector<BatchItem> items;
    for (int i = 0; i < 1200; ++i) items.push_back({id_for(i), vec_for(i), JsonValue::parse("{}")});
    store->set_batch(std::move(items));
    store->flush();
    ASSERT_EQ(store->published_view()->frozen_count(), 1u);
    store->set(id_for(5000), vec_for(5000), JsonValue::parse("{}"));
    if (closing) {
      EXPECT_TRUE(store->flush_if_changed());
    } else {
      store->flush();
    }
    ASSERT_EQ(store->published_view()->frozen_count(), 2u);
    EXPECT_EQ(store->optimize().vectors_reordered, closing ? 1201u : 0u);
    EXPECT_EQ(store->published_view()->frozen_count(), 1u);
  }
}

}  // namespace
}  // namespace ruvonex::vector::store::persistence::close_flush_test
