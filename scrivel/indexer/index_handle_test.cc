// The index handle's entry points to its writer and reader, and the
// metadata of a new index.
#include <gtest/gtest.h>

#include <string>

#include "scrivel/index/index.h"
#include "scrivel/index/index_meta.h"
#include "scrivel/index/writer_options.h"
#include "scrivel/indexer/index_writer.h"
#include "scrivel/indexer/writer_testing.h"
#include "scrivel/reader/index_reader.h"

namespace scrivel::indexer::index_handle_test {
namespace {

using error::ErrorKind;
using error::ScrivelError;
using testing::doc;
using testing::id_index;
using testing::id_schema;

ErrorKind kind_of_writer_error(const index::Index& index, std::size_t budget,
                               std::string* text = nullptr) {
  try {
    index.writer(budget);
  } catch (const ScrivelError& e) {
    if (text != nullptr) *text = e.text();
    return e.kind();
  }
  ADD_FAILURE() << "a writer started";
  return ErrorKind::InternalError;
}

// One writer per index through the handle's three entry points; a refused
// budget releases the lock it took.
TEST(IndexHandle, WriterEntryPointsShareTheWriterLock) {
  const index::Index index = id_index();
  std::string text;
  EXPECT_EQ(kind_of_writer_error(index, 0, &text), ErrorKind::InvalidArgument);
  EXPECT_EQ(text, "The memory arena in bytes per thread needs to be at least 15000000.");
  {
    const IndexWriter writer = index.writer_with_num_threads(2, 50'000'000);
    EXPECT_EQ(writer.options(), (index::IndexWriterOptions{25'000'000, 2, 4}));
    EXPECT_EQ(kind_of_writer_error(index, 50'000'000, &text), ErrorKind::LockFailure);
  }
  IndexWriter writer =
      index.writer_with_options(index::IndexWriterOptions{MIN_THREAD_MEMORY_BUDGET, 1, 4});
  writer.add_document(doc(index, 5));
  writer.commit();
  EXPECT_EQ(testing::committed_ids(index), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(kind_of_writer_error(index, MIN_THREAD_MEMORY_BUDGET), ErrorKind::LockFailure);
}

// The handle's reader builder starts with the defaults of every reader and
// reads what the writer committed.
TEST(IndexHandle, ReaderBuilderDefaults) {
  const index::Index index = id_index();
  const reader::IndexReaderBuilder builder = index.reader_builder();
  EXPECT_EQ(builder.get_reload_policy(), reader::ReloadPolicy::OnCommitWithDelay);
  EXPECT_EQ(builder.get_num_warming_threads(), 1u);
  EXPECT_EQ(builder.get_doc_store_cache_num_blocks(), 100u);
  EXPECT_EQ(builder.num_warmers(), 0u);

  const reader::IndexReader reader =
      index.reader_builder().reload_policy(reader::ReloadPolicy::Manual).try_into();
  EXPECT_EQ(reader.searcher().total_num_docs(), 0u);
  IndexWriter writer = index.writer(MIN_THREAD_MEMORY_BUDGET);
  writer.add_document(doc(index, 1));
  writer.commit();
  EXPECT_EQ(reader.searcher().total_num_docs(), 0u);
  reader.reload();
  EXPECT_EQ(reader.searcher().total_num_docs(), 1u);
}

// A new index's "meta.json" is the metadata with_schema gives, with the
// builder's settings.
TEST(IndexHandle, NewIndexHoldsTheMetadataOfItsSchema) {
  index::IndexSettings settings;
  settings.docstore_blocksize = 4'096;
  const index::Index index =
      index::IndexBuilder().schema(id_schema()).settings(settings).create_in_ram();
  index::IndexMeta expected = index::IndexMeta::with_schema(id_schema());
  EXPECT_TRUE(expected.segments.empty());
  EXPECT_EQ(expected.opstamp, 0u);
  EXPECT_FALSE(expected.payload.has_value());
  EXPECT_EQ(expected.index_settings, index::IndexSettings{});
  expected.index_settings = settings;
  EXPECT_EQ(index.load_metas().to_json(), expected.to_json());
}

}  // namespace
}  // namespace scrivel::indexer::index_handle_test
