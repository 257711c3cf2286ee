#include "src/vector/store/persistence/store_open.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "src/ruvo/error.h"
#include "src/ruvo/test_util.h"
#include "src/vector/store/error/store_error.h"
#include "src/vector/store/test_errors.h"

namespace ruvonex::vector::store::persistence {
namespace {

using ruvo::testing::TempDir;
using types::JsonValue;

std::vector<float> vec_for(int i, std::size_t d = 4) {
  std::vector<float> v(d);
  for (std::size_t j = 0; j < d; ++j) v[j] = static_cast<float>((i * 7 + j * 3) % 11) - 5.0f;
  v[0] = static_cast<float>(i);
  return v;
}

using testing::error_of;

VectorStoreOptions options_with(std::size_t d) {
  VectorStoreOptions options;
  options.dimensions = d;
  return options;
}

void expect_record(const VectorStore& store, int i, const std::string& metadata) {
  const auto got = store.get("id" + std::to_string(i));
  ASSERT_TRUE(got.has_value()) << i;
  EXPECT_EQ(got->first, vec_for(i)) << i;
  EXPECT_EQ(got->second, JsonValue::parse(metadata)) << i;
}

TEST(StoreOpen, NewDatabaseFiles) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_options(path, options_with(128));
    EXPECT_EQ(std::filesystem::file_size(path + ".ruvo"), 4188u);
    EXPECT_TRUE(std::filesystem::exists(path + ".wal"));
    EXPECT_EQ(store->dimensions(), 128u);
  }
  const std::string bare = dir.file("bare");
  auto store = open(bare);
  EXPECT_EQ(store->dimensions(), 0u);
  EXPECT_TRUE(std::filesystem::exists(bare + ".ruvo"));
  store.reset();
  store = open_with_dimensions(bare, 384);
  EXPECT_EQ(store->dimensions(), 384u);
}

TEST(StoreOpen, PathNamingTheMainFileKeepsSiblingsBesideIt) {
  TempDir dir;
  const std::string path = dir.file("named.ruvo");
  {
    auto store = open_with_options(path, options_with(4));
    store->set("a", vec_for(1), JsonValue::parse("{}"));
    store->flush();
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".ruvo"));
  EXPECT_TRUE(std::filesystem::is_directory(path + ".segments"));
  EXPECT_TRUE(open(path)->contains("a"));
}

TEST(RemoveDatabase, RemovesEveryFileOfTheDatabaseAndNothingBeside) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_options(path, options_with(4));
    for (int i = 0; i < 3; ++i)
      store->set("id" + std::to_string(i), vec_for(i), JsonValue::parse("{}"));
    store->flush();
  }
  std::filesystem::create_directories(path + "/collections/child");
  for (const char* other : {"db2.ruvo", "db.other", "db.wal.bak"}) {
    std::filesystem::copy_file(path + ".ruvo", dir.file(other));
  }
  remove_database(path);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"db.other", "db.wal.bak", "db2.ruvo"}));
  EXPECT_EQ(open(path)->len(), 0u);
}

TEST(RemoveDatabase, AMainFileThatCannotBeRemovedKeepsEverything) {
  TempDir dir;
  const std::string path = dir.file("db");
  open_with_options(path, options_with(4));
  std::filesystem::remove(path + ".ruvo");
  std::filesystem::create_directories(path + ".ruvo/inside");  // unlink fails on a folder
  EXPECT_THROW(remove_database(path), ruvo::RuvoError);
  EXPECT_TRUE(std::filesystem::exists(path + ".wal"));
}

TEST(StoreOpen, SecondOpenIsRefusedUntilTheFirstCloses) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto first = open_with_options(path, options_with(4));
  EXPECT_EQ(error_of([&] { open(path); }).rfind("Database is locked by another process", 0), 0u);
  EXPECT_EQ(error_of([&] { open_with_options(path, options_with(4)); })
                .rfind("Database is locked by another process", 0),
            0u);
  first.reset();
  EXPECT_NO_THROW(open(path));
}

TEST(StoreOpen, DimensionOverflowCreatesNothing) {
  TempDir dir;
  const std::string path = dir.file("db");
  EXPECT_EQ(error_of([&] { open_with_options(path, options_with(std::size_t{1} << 33)); }),
            "dimensions overflow u32");
  EXPECT_FALSE(std::filesystem::exists(path + ".ruvo"));
}

TEST(StoreOpen, NewDatabaseInAnExistingDirectoryKeepsEveryOptionWithoutAFlush) {
  TempDir dir;
  const std::string path = dir.file("folder");
  std::filesystem::create_directory(path);
  VectorStoreOptions options = options_with(4);
  options.ef_search = 70;
  options.quantization = true;
  {
    auto store = open_with_options(path, options);
    store->set("a", vec_for(1), JsonValue::parse("{}"));
  }
  auto store = open(path);
  EXPECT_TRUE(store->contains("a"));
  EXPECT_TRUE(store->is_quantized());
  EXPECT_EQ(store->ef_search(), 70u);
  EXPECT_EQ(store->dimensions(), 4u);
}

TEST(StoreOpen, PersistGivesAnInMemoryStoreItsFiles) {
  TempDir dir;
  const std::string path = dir.file("multi");
  muvera::MultiVectorConfig config;
  config.repetitions = 3;
  config.seed = 7;
  const std::size_t fde_dimension = [&] {
    auto store = persist(VectorStore::multi_vector_with(16, config), path);
    EXPECT_TRUE(store->is_persistent());
    EXPECT_EQ(store->storage_path(), path);
    const std::size_t d = store->dimensions();
    EXPECT_EQ(error_of([&] { store = persist(std::move(store), dir.file("other")); }),
              "Store already has persistence enabled");
    EXPECT_FALSE(std::filesystem::exists(dir.file("other") + ".ruvo"));
    return d;
  }();
  // Reopened without a flush: still the same multi-vector store.
  auto store = open(path);
  ASSERT_TRUE(store->is_multi_vector());
  EXPECT_EQ(store->muvera_encoder()->config().repetitions, 3);
  EXPECT_EQ(store->muvera_encoder()->config().seed, 7u);
  EXPECT_EQ(store->muvera_encoder()->token_dimension(), 16u);
  EXPECT_EQ(store->dimensions(), fde_dimension);
  EXPECT_EQ(store->metric(), types::Metric::InnerProduct);
}

// How the records reach the files before the reopen.
enum class Durability { SingleInsertsOnly, Flushed, BatchThenFlush, FlushThenMoreInserts };

class StoreReopen : public ::testing::TestWithParam<Durability> {};

TEST_P(StoreReopen, RestoresRecordsMetadataSettingsAndSearch) {
  TempDir dir;
  const std::string path = dir.file("db");
  VectorStoreOptions options = options_with(4);
  options.m = 8;
  options.ef_construction = 40;
  options.ef_search = 60;
  options.metric = types::Metric::Cosine;
  std::vector<SearchResult> before;
  {
    auto store = open_with_options(path, options);
    const int n = 150;  // enough for the engine to exist after the reopen
    if (GetParam() == Durability::BatchThenFlush) {
      std::vector<BatchItem> batch;
      for (int i = 0; i < n; ++i) {
        batch.push_back({"id" + std::to_string(i), vec_for(i),
                         JsonValue::parse("{\"i\":" + std::to_string(i) + "}")});
      }
      store->set_batch(std::move(batch));
    } else {
      for (int i = 0; i < n; ++i) {
        store->set("id" + std::to_string(i), vec_for(i),
                   JsonValue::parse("{\"i\":" + std::to_string(i) + "}"));
        if (GetParam() == Durability::FlushThenMoreInserts && i == 100) store->flush();
      }
    }
    const std::vector<std::string> gone = {"id3", "id77"};
    store->delete_batch(gone);
    if (GetParam() != Durability::SingleInsertsOnly &&
        GetParam() != Durability::FlushThenMoreInserts) {
      store->flush();
    }
    before = store->search_with_options(vec_for(42), 5, nullptr, std::nullopt, std::nullopt);
  }
  auto store = open_with_options(path, options_with(4));
  EXPECT_EQ(store->len(), 148u);
  EXPECT_FALSE(store->contains("id3"));
  EXPECT_FALSE(store->contains("id77"));
  expect_record(*store, 0, R"({"i":0})");
  expect_record(*store, 149, R"({"i":149})");
  // The settings are in the main file from its creation on, also for a
  // database that was never flushed.
  EXPECT_EQ(store->metric(), types::Metric::Cosine);
  EXPECT_EQ(store->ef_search(), 60u);

  const auto after = store->search_with_options(vec_for(42), 5, nullptr, std::nullopt, std::nullopt);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].id, before[i].id);

  // The metadata index covers every record, also those the log brought back.
  const MetadataFilter filter = MetadataFilter::Eq{"i", JsonValue::parse("149")};
  EXPECT_EQ(store->count_by_filter(filter), 1u);
  const auto hits = store->knn_search_with_filter_ef(vec_for(0), 3, filter, std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "id149");
}

INSTANTIATE_TEST_SUITE_P(All, StoreReopen,
                         ::testing::Values(Durability::SingleInsertsOnly, Durability::Flushed,
                                           Durability::BatchThenFlush,
                                           Durability::FlushThenMoreInserts));

TEST(StoreReopen, ReopenSettingsApplyOnlyToThisStore) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    VectorStoreOptions options = options_with(4);
    options.m = 8;
    open_with_options(path, options)->flush();
  }
  VectorStoreOptions reopen = options_with(4);
  reopen.m = 32;
  reopen.metric = types::Metric::InnerProduct;
  reopen.ef_search = 200;
  auto store = open_with_options(path, reopen);
  EXPECT_EQ(store->metric(), types::Metric::L2);
  EXPECT_EQ(store->ef_search(), 200u);
}

TEST(StoreFlush, BatchInsertsAreDurableOnlyAfterACheckpoint) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_options(path, options_with(4));
    store->set_batch({{"kept", vec_for(1), JsonValue::parse("{}")}});
    store->flush();
    store->set_batch({{"lost", vec_for(2), JsonValue::parse("{}")}});
    // Dropped without a flush: the second batch never reached a file.
  }
  auto store = open(path);
  EXPECT_TRUE(store->contains("kept"));
  EXPECT_FALSE(store->contains("lost"));
}

TEST(StoreFlush, CompactsOnlyAboveAQuarterDeleted) {
  for (const int deleted : {25, 26}) {
    TempDir dir;
    auto store = open_with_options(dir.file("db"), options_with(4));
    std::vector<BatchItem> batch;
    for (int i = 0; i < 100; ++i) batch.push_back({"id" + std::to_string(i), vec_for(i), {}});
    store->set_batch(std::move(batch));
    std::vector<std::string> ids;
    for (int i = 0; i < deleted; ++i) ids.push_back("id" + std::to_string(i));
    store->delete_batch(ids);
    store->flush();
    EXPECT_EQ(store->records().slot_count(), deleted == 25 ? 100u : 74u) << deleted;
    store.reset();
    store = open(dir.file("db"));
    EXPECT_EQ(store->len(), static_cast<std::uint32_t>(100 - deleted));
    expect_record(*store, 99, "null");
  }
}

TEST(StoreFlush, LogSizeCheckpointWithAVectorFileLeavesTheMainFileAlone) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_options(path, options_with(4));
    store->set("a", vec_for(1), JsonValue::parse(R"({"k":"a"})"));
    store->flush();  // creates the vector file
    const auto main_before = ruvo::testing::read_bytes(path + ".ruvo");
    store->set("b", vec_for(2), JsonValue::parse(R"({"k":"b"})"));
    store->set_batch({{"c", vec_for(3), JsonValue::parse(R"({"k":"c"})")}});
    store->checkpoint_wal_locked();
    EXPECT_EQ(ruvo::testing::read_bytes(path + ".ruvo"), main_before);
    EXPECT_TRUE(std::filesystem::exists(path + ".records"));
  }
  auto store = open(path);
  EXPECT_EQ(store->len(), 3u);
  EXPECT_EQ(store->get("c")->first, vec_for(3));
  EXPECT_EQ(store->count_by_filter(MetadataFilter(MetadataFilter::Eq{"k", JsonValue::parse("\"c\"")})), 1u);
}

// Records that a log-size checkpoint moved out of the log reach the engine
// at the next open from the records snapshot; a later session's checkpoint
// must keep listing them until a flush saves them with the segments.
TEST(StoreFlush, LogSizeCheckpointsOfTwoSessionsKeepEveryRecordSearchable) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_options(path, options_with(4));
    store->set_batch({{"id0", vec_for(0), {}}, {"id1", vec_for(1), {}}});
    store->flush();
    store->set("id2", vec_for(2), {});
    store->checkpoint_wal_locked();
  }
  {
    auto store = open(path);
    store->set("id3", vec_for(3), {});
    store->checkpoint_wal_locked();
  }
  auto store = open(path);
  ASSERT_EQ(store->len(), 4u);
  for (int i = 0; i < 4; ++i) {
    const auto hits =
        store->search_with_options(vec_for(i), 1, nullptr, std::nullopt, std::nullopt);
    ASSERT_EQ(hits.size(), 1u) << i;
    EXPECT_EQ(hits[0].id, "id" + std::to_string(i));
    EXPECT_EQ(hits[0].distance, 0.0f) << i;
  }
}

TEST(StoreFlush, LogSizeCheckpointWithoutAVectorFileRewritesTheMainFile) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_options(path, options_with(4));
    store->set_batch({{"c", vec_for(3), {}}});
    store->checkpoint_wal_locked();
    EXPECT_FALSE(std::filesystem::exists(path + ".segments"));
  }
  EXPECT_TRUE(open(path)->contains("c"));
}

TEST(StoreFlush, InMemoryStoreFlushWritesNothing) {
  VectorStore store(options_with(4));
  store.set("a", vec_for(1), {});
  EXPECT_NO_THROW(store.flush());
  EXPECT_FALSE(store.storage_path().has_value());
}


TEST(StoreFlush, LoggedWorkAfterAFullLogSizeCheckpointSurvives) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_options(path, options_with(4));
    for (int i = 0; i < 5; ++i) store->set("id" + std::to_string(i), vec_for(i), JsonValue::parse("{}"));
    const std::vector<std::string> gone = {"id1"};
    store->delete_batch(gone);
    store->checkpoint_wal_locked();
    store->set("id5", vec_for(5), JsonValue::parse("{}"));
  }
  auto store = open(path);
  EXPECT_EQ(store->len(), 5u);
  for (int i : {0, 2, 3, 4, 5}) EXPECT_TRUE(store->contains("id" + std::to_string(i))) << i;
}


// A process that stops inside a checkpoint after the log's epoch has
// advanced but before the log was emptied leaves records in the log that the
// checkpoint already holds. They are replayed again at open, which changes
// nothing, and work logged by later sessions is kept.
TEST(StoreFlush, StopBetweenEpochAdvanceAndEmptyLogLosesNothing) {
  const struct {
    const char* name;
    bool vectors_only;
  } cases[] = {{"main-file rewrite", false}, {"vectors-only checkpoint", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("db");
    {
      auto store = open_with_options(path, options_with(4));
      store->set("id9", vec_for(9), JsonValue::parse("{}"));
      store->flush();  // a vector file, so the log-size checkpoint stays cheap
      for (int i = 0; i < 5; ++i) store->set("id" + std::to_string(i), vec_for(i), JsonValue::parse("{}"));
      store->delete_batch(std::vector<std::string>{"id1"});
      const auto log = ruvo::testing::read_bytes(path + ".wal");
      if (c.vectors_only) {
        store->checkpoint_wal_locked();
        ASSERT_TRUE(std::filesystem::exists(path + ".records"));
      } else {
        store->flush();
      }
      ruvo::testing::write_bytes(path + ".wal", log);
    }
    {
      auto store = open(path);
      EXPECT_EQ(store->len(), 5u);
      store->set("id5", vec_for(5), JsonValue::parse("{}"));
      store->delete_batch(std::vector<std::string>{"id2"});
    }
    auto store = open(path);
    EXPECT_EQ(store->len(), 5u);
    for (int i : {0, 3, 4, 5, 9}) expect_record(*store, i, "{}");
  }
}

std::uint64_t edge_count(const VectorStore& store) {
  return store.read_edges([](const edge_store::EdgeStore* edges) {
    return edges == nullptr ? std::uint64_t{0} : edges->edge_count();
  });
}

TEST(StoreReopen, SparseVectorsAndEdgesComeBack) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_options(path, options_with(4));
    store->set_hybrid_sparse("a", vec_for(1), sparse::SparseVector::from_pairs({{3, 1.5f}}),
                             JsonValue::parse("{}"));
    store->add_edge({"a", "b", "cites", 0.5f, std::nullopt});
    store->add_edge({"a", "c", "cites", 1.0f, std::nullopt});
    store->flush();
    // Logged after the flush: one stored edge removed, one re-added with a
    // new weight, one new.
    store->remove_edge("a", "c", "cites");
    store->add_edge({"a", "b", "cites", 2.0f, std::nullopt});
    store->add_edge({"b", "d", "likes", 1.0f, std::nullopt});
  }
  auto store = open(path);
  const auto hits = store->sparse_search(sparse::SparseVector::from_pairs({{3, 1.0f}}), 5, nullptr);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "a");
  EXPECT_EQ(edge_count(*store), 2u);
  const auto out = store->read_edges([](const edge_store::EdgeStore* edges) {
    return edges->get_edges("a", edge_store::EdgeDirection::Outgoing, std::nullopt);
  });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to_id, "b");
  EXPECT_EQ(out[0].weight, 2.0f);
}

TEST(StoreFlush, LogSizeCheckpointWithEdgesRewritesTheMainFile) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_options(path, options_with(4));
    store->set("a", vec_for(1), JsonValue::parse("{}"));
    store->flush();
    const auto main_before = ruvo::testing::read_bytes(path + ".ruvo");
    store->add_edge({"a", "b", "t", 1.0f, std::nullopt});
    store->checkpoint_wal_locked();
    EXPECT_NE(ruvo::testing::read_bytes(path + ".ruvo"), main_before);
  }
  EXPECT_EQ(edge_count(*open(path)), 1u);
}


TEST(StoreReopen, MultiVectorStoreKeepsItsEncoderAndTokens) {
  TempDir dir;
  const std::string path = dir.file("db");
  std::vector<std::vector<float>> a(2, std::vector<float>(16, 0.0f));
  std::vector<std::vector<float>> b = a;
  a[0][0] = a[1][1] = 1;
  b[0][14] = b[1][15] = 1;
  {
    VectorStoreOptions options;
    options.multi_vector = muvera::StoredMultiVectorConfig{muvera::MultiVectorConfig{}, 16};
    auto store = open_with_options(path, options);
    store->store("a", a, JsonValue::parse("{}"));
    store->store("b", b, JsonValue::parse("{}"));
    store->flush();
  }
  auto store = open(path);
  EXPECT_EQ(store->metric(), types::Metric::InnerProduct);
  ASSERT_NE(store->muvera_encoder(), nullptr);
  EXPECT_EQ(store->muvera_encoder()->token_dimension(), 16u);
  input::SearchOptions options;
  options.rerank = input::Rerank::on();
  const auto views = muvera::token_views(b);
  const auto hits = store->query_with_options(views, 1, options);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "b");
}

}  // namespace
}  // namespace ruvonex::vector::store::persistence
