/*
 * Checks which view of the index a searcher gets before, during and after reloads. The tests write
 * segment files, commit them and compare searchers taken at different moments by their generation
 * id, segments, totals and stored titles. Most tests use the manual policy, so that a new view
 * appears only at an explicit reload and its id can be predicted, counting from 0 for the view the
 * builder makes. One test drives InnerIndexReader directly to put its build and publish steps in
 * an order of its own.
 */
#include "scrivel/reader/index_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scrivel/error/error.h"
#include "scrivel/index/index.h"
#include "scrivel/reader/segment_testing.h"
#include "src/base/base_testing.h"

namespace scrivel::reader::index_reader_test {
namespace {

using error::ErrorKind;
using error::ScrivelError;
using index::SegmentComponent;
using ruvonex::base::testing::TempDir;
using ruvonex::base::testing::exception_of;
using schema::Field;
using testing::SegmentFilesWriter;

const Field TITLE(0);

schema::Schema test_schema() {
  schema::SchemaBuilder builder;
  builder.add_text_field("title", schema::TextOptions().set_stored().set_indexing_options(
                                      schema::TextFieldIndexing().set_index_option(schema::IndexRecordOption::WithFreqs)));
  return builder.build();
}

// Writes a segment whose documents store the titles given, with "t" in
// every document of the title field and `tokens` tokens in all.
index::SegmentMeta write_segment(const index::Index& index, const std::vector<std::string>& titles,
                                 std::uint64_t tokens) {
  SegmentFilesWriter writer(index, static_cast<std::uint32_t>(titles.size()));
  // The term's document frequency is the number of titles, so the sums checked later equal the
  // documents written. `tokens` is stored as given and need not match the titles: the first
  // segment of the manual reload test has 2 documents and 5 tokens.
  writer.add_field(TITLE, tokens, {{"t", termdict::TermInfo{static_cast<std::uint32_t>(titles.size()), {0, 0}, {0, 0}}}});
  for (const std::string& title : titles) {
    schema::document::CompactDoc doc;
    doc.add_field_value(TITLE, title);
    writer.add_document(doc);
  }
  return writer.finish();
}

std::string title_of(const Searcher& searcher, std::uint32_t segment_ord, DocId doc) {
  // The title is read without a check, so the document must store one. It is copied into a string
  // because the document is a temporary that ends with this statement.
  return std::string(*searcher.doc({segment_ord, doc}).get_first(TITLE)->as_str());
}

// Polls `done` for up to `limit`.
template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  // A steady clock keeps the limit right even if the system time is changed during the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last try, so that a condition that came true during the final sleep still counts.
  return done();
}

// Every test runs on an in-memory and on an on-disk index.
class IndexReaderTest : public ::testing::TestWithParam<bool> {
 protected:
  index::Index make_index() {
    index::IndexBuilder builder;
    builder.schema(test_schema());
    // The test parameter picks the directory: true creates the index in the temporary directory,
    // false in memory.
    return GetParam() ? builder.create_in_dir(dir_.path().string()) : builder.create_in_ram();
  }

  TempDir dir_;
};

// The builder publishes a view even when no segment exists. It takes id 0, and the totals are sums
// over no segments.
TEST_P(IndexReaderTest, EmptyIndexGivesAnEmptySearcher) {
  const index::Index index = make_index();
  const IndexReader reader = IndexReaderBuilder(index).reload_policy(ReloadPolicy::Manual).try_into();
  const Searcher searcher = reader.searcher();
  EXPECT_TRUE(searcher.segment_readers().empty());
  EXPECT_TRUE(searcher.generation().segments().empty());
  EXPECT_EQ(searcher.generation().generation_id(), 0u);
  EXPECT_EQ(searcher.total_num_docs(), 0u);
  EXPECT_EQ(searcher.total_num_tokens(TITLE), 0u);
  EXPECT_EQ(searcher.doc_freq(schema::Term::from_field_text(TITLE, "t")), 0u);
}

TEST_P(IndexReaderTest, ManualReloadAndOldSearchersKeepTheirView) {
  const index::Index index = make_index();
  const index::SegmentMeta first = write_segment(index, {"a", "b"}, 5);
  testing::commit(index, {first}, 1);
  const IndexReader reader = IndexReaderBuilder(index).reload_policy(ReloadPolicy::Manual).try_into();
  const Searcher old = reader.searcher();

  const index::SegmentMeta second = write_segment(index, {"c", "d", "e"}, 7);
  testing::commit(index, {second, first}, 2);
  // The pause gives an unwanted automatic reload time to show itself. Under the manual policy the
  // id must still be 0 afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reader.searcher().generation().generation_id(), 0u);

  reader.reload();
  const Searcher now = reader.searcher();
  EXPECT_EQ(now.generation().generation_id(), 1u);
  ASSERT_EQ(now.segment_readers().size(), 2u);
  // Ordinals follow "meta.json".
  EXPECT_EQ(now.segment_reader(0).segment_id(), second.id());
  EXPECT_EQ(title_of(now, 0, 2), "e");
  EXPECT_EQ(title_of(now, 1, 0), "a");
  // Both segments count: 2 + 3 documents here, 5 + 7 tokens and 2 + 3 documents with the term
  // below.
  EXPECT_EQ(now.total_num_docs(), 5u);
  EXPECT_EQ(now.total_num_tokens(TITLE), 12u);
  EXPECT_EQ(now.doc_freq(schema::Term::from_field_text(TITLE, "t")), 5u);
  EXPECT_EQ(now.generation().segments(),
            (SearcherGeneration::Segments{{first.id(), std::nullopt}, {second.id(), std::nullopt}}));

  // The searcher taken before the reload still sees the first segment alone, although the commit
  // and the reload are both done.
  EXPECT_EQ(old.total_num_docs(), 2u);
  EXPECT_EQ(old.total_num_tokens(TITLE), 5u);
  EXPECT_EQ(title_of(old, 0, 1), "b");

  // Nothing changed: a new generation with the same segments.
  reader.reload();
  // The id rises from 1 to 2 because a reload numbers its view without asking whether anything
  // changed.
  EXPECT_EQ(reader.searcher().generation().generation_id(), 2u);
  EXPECT_EQ(reader.searcher().generation().segments(), now.generation().segments());
}

// A reload opens only the segments the commit added, and of a segment
// whose deletes it changed only the new deletes file; the others keep
// their readers, and every segment it knew keeps the block cache of its
// document store.
TEST_P(IndexReaderTest, AReloadReusesTheReadersOfUnchangedSegments) {
  const index::Index index = make_index();
  const index::SegmentMeta first = write_segment(index, {"a", "b"}, 2);
  testing::commit(index, {first}, 1);
  const IndexReader reader = IndexReaderBuilder(index).reload_policy(ReloadPolicy::Manual).try_into();
  const Searcher before = reader.searcher();
  // Compares caches by address, which tells a shared cache from a new one of equal content. The
  // searchers compared stay in scope to the end of the test, so a new cache cannot turn up at the
  // address of a freed one.
  const auto cache_of = [](const Searcher& searcher, std::uint32_t ord) {
    return &searcher.inner()->store_readers()[ord].cache();
  };

  const index::SegmentMeta second = write_segment(index, {"c"}, 1);
  testing::commit(index, {first, second}, 2);
  reader.reload();
  const Searcher added = reader.searcher();
  ASSERT_EQ(added.segment_readers().size(), 2u);
  // The first segment is listed first in both commits, so it has ordinal 0 in both views.
  EXPECT_EQ(cache_of(added, 0), cache_of(before, 0));
  EXPECT_NE(cache_of(added, 1), cache_of(before, 0));
  EXPECT_EQ(title_of(added, 0, 1), "b");
  EXPECT_EQ(title_of(added, 1, 0), "c");

  // "a" deleted: of the first segment only the deletes are new. Its
  // postings file is gone, so a reload that opened the segment again would
  // fail.
  const index::SegmentMeta first_deleted = first.with_delete_meta(1, 3);
  {
    // Set bits mark living documents. The set starts full for 2 documents and loses bit 0, so
    // document 1 is the one left.
    common::BitSet alive = common::BitSet::with_max_value_and_full(2);
    alive.remove(0);
    std::vector<std::uint8_t> body;
    alive.serialize(body);
    directory::WritePtr file = index.directory().open_write(first_deleted.relative_path(SegmentComponent::Delete));
    common::write_all_to(*file, common::Bytes(body));
    file->terminate();
  }
  index.directory().delete_file(first.relative_path(SegmentComponent::Postings));
  testing::commit(index, {first_deleted, second}, 3);
  reader.reload();
  const Searcher deleted = reader.searcher();
  EXPECT_EQ(cache_of(deleted, 0), cache_of(added, 0));
  EXPECT_EQ(cache_of(deleted, 1), cache_of(added, 1));
  EXPECT_EQ(deleted.segment_reader(0).delete_opstamp(), std::optional<index::Opstamp>(3));
  EXPECT_EQ(deleted.segment_reader(0).num_docs(), 1u);
  EXPECT_TRUE(deleted.segment_reader(0).is_deleted(0));
  EXPECT_FALSE(deleted.segment_reader(0).is_deleted(1));
  // The earlier view must not notice the deletion: with_deletes_of gives the new view a reader of
  // its own and leaves the known one as it was.
  EXPECT_EQ(added.segment_reader(0).num_docs(), 2u);
  EXPECT_FALSE(added.segment_reader(0).is_deleted(0));
  EXPECT_EQ(title_of(deleted, 0, 1), "b");
  // The frequency comes from the term dictionaries, which a delete does not rewrite: 2 from the
  // first segment and 1 from the second make 3, though only 2 documents are alive.
  EXPECT_EQ(deleted.doc_freq(schema::Term::from_field_text(TITLE, "t")), 3u);
  EXPECT_EQ(deleted.generation().segments(),
            (SearcherGeneration::Segments{{first.id(), 3}, {second.id(), std::nullopt}}));
}

TEST_P(IndexReaderTest, FailedReloadKeepsTheCurrentSearcher) {
  const index::Index index = make_index();
  testing::commit(index, {write_segment(index, {"a"}, 1)}, 1);
  const IndexReader reader = IndexReaderBuilder(index).reload_policy(ReloadPolicy::Manual).try_into();

  SegmentFilesWriter broken(index, 1);
  // Leaving out the store file makes a segment that can be committed but not opened in full, so
  // the reload throws before it reaches publish.
  broken.omit(SegmentComponent::Store);
  const index::SegmentMeta broken_meta = broken.finish();
  testing::commit(index, {broken_meta}, 2);
  const auto e = exception_of<ScrivelError>([&] { reader.reload(); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), ErrorKind::OpenReadError);
  EXPECT_EQ(title_of(reader.searcher(), 0, 0), "a");
  EXPECT_EQ(reader.searcher().generation().generation_id(), 0u);

  // A new reader has no earlier view to fall back on, so the same error comes out of try_into. It
  // is thrown while the first view is built, before the directory is watched.
  EXPECT_EQ(exception_of<ScrivelError>([&] { IndexReaderBuilder(index).try_into(); })->kind(), ErrorKind::OpenReadError);
}

TEST_P(IndexReaderTest, OnCommitReloadsFollowTheCommits) {
  const index::Index index = make_index();
  const IndexReader reader = IndexReaderBuilder(index).try_into();
  EXPECT_EQ(reader.searcher().total_num_docs(), 0u);
  testing::commit(index, {write_segment(index, {"a", "b", "c"}, 3)}, 1);
  // The default policy reloads by itself after the commit, at a moment the test cannot know, so it
  // polls instead of checking once.
  EXPECT_TRUE(eventually([&] { return reader.searcher().total_num_docs() == 3; }));
}

TEST_P(IndexReaderTest, AnOlderViewIsNeverPublishedOverANewerOne) {
  const index::Index index = make_index();
  // Working on the inner reader lets the test build two views first and publish them in the wrong
  // order later.
  InnerIndexReader inner(index, 10, WarmingState(1, {}, GenerationInventory::create()), GenerationInventory::create());
  inner.publish(inner.create_searcher());
  // A slow reload read "meta.json" before a commit; a quick one after it.
  const std::shared_ptr<const SearcherInner> slow = inner.create_searcher();
  testing::commit(index, {write_segment(index, {"new"}, 1)}, 1);
  const std::shared_ptr<const SearcherInner> quick = inner.create_searcher();
  inner.publish(quick);
  // The first view has id 0, `slow` 1 and `quick` 2. Publishing `slow` last finds 2 >= 1 and
  // changes nothing, so the slot must still hold the very object `quick` points to.
  inner.publish(slow);
  EXPECT_EQ(inner.searcher().inner(), quick);
  EXPECT_EQ(inner.searcher().total_num_docs(), 1u);
}

TEST_P(IndexReaderTest, GenerationsLiveWhileASearcherHoldsThem) {
  const index::Index index = make_index();
  const IndexReader reader = IndexReaderBuilder(index).reload_policy(ReloadPolicy::Manual).try_into();
  // The optional lets the test drop this searcher at a chosen point rather than at the end of the
  // scope.
  std::optional<Searcher> old = reader.searcher();
  reader.reload();
  // Generation 0 is kept alive by `old` and generation 1 by the reader's slot. Once `old` is
  // reset, only the second remains.
  EXPECT_EQ(reader.searcher_generation_inventory().num_alive(), 2u);
  old.reset();
  EXPECT_EQ(reader.searcher_generation_inventory().num_alive(), 1u);
  EXPECT_EQ(reader.searcher_generation_inventory().list().at(0)->generation_id(), 1u);
}

TEST_P(IndexReaderTest, SearcherNeverBlocksOrTearsDuringReloads) {
  const index::Index index = make_index();
  std::vector<index::SegmentMeta> segments;
  // The first commit lists no segments, so the threads start from a view of 0 documents.
  testing::commit(index, segments, 0);
  const IndexReader reader = IndexReaderBuilder(index).reload_policy(ReloadPolicy::Manual).try_into();
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> taken = 0;
  std::vector<std::thread> searchers;
  std::atomic<bool> torn = false;
  for (int t = 0; t < 3; ++t) {
    searchers.emplace_back([&] {
      std::uint64_t last_id = 0;
      while (!stop.load()) {
        const Searcher s = reader.searcher();
        const std::uint64_t id = s.generation().generation_id();
        // Each segment holds one document, so in a whole view the number of readers, of the
        // generation's segments and of documents must agree. Within one thread an id may repeat,
        // since many searchers can come from one view, but it must not fall.
        if (id < last_id || s.segment_readers().size() != s.generation().segments().size() ||
            s.total_num_docs() != s.segment_readers().size()) {
          torn = true;
        }
        last_id = id;
        taken.fetch_add(1);
      }
    });
  }
  std::thread reloader([&] {
    for (int i = 0; i < 30; ++i) {
      // While it runs, this thread alone uses `segments`, so the vector needs no lock. Each round
      // commits the full list again with one more segment.
      segments.push_back(write_segment(index, {"x"}, 1));
      testing::commit(index, segments, i + 1);
      reader.reload();
    }
    stop = true;
  });
  // The reloader is joined first because it sets `stop` at its end, and the searcher loops run
  // until then.
  reloader.join();
  for (std::thread& t : searchers) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_GT(taken.load(), 0u);
  // 30 rounds each added a segment of one document, and the last reload has published them all.
  EXPECT_EQ(reader.searcher().total_num_docs(), 30u);
}

TEST(IndexReaderBuilder, Defaults) {
  // The builder is only asked for its settings. Without try_into no view is built and no directory
  // is watched.
  const IndexReaderBuilder builder(index::IndexBuilder().schema(test_schema()).create_in_ram());
  EXPECT_EQ(builder.get_reload_policy(), ReloadPolicy::OnCommitWithDelay);
  EXPECT_EQ(builder.get_num_warming_threads(), 1u);
  EXPECT_EQ(builder.get_doc_store_cache_num_blocks(), 100u);
  EXPECT_EQ(builder.num_warmers(), 0u);
}

// The third argument names the runs, so a failure report shows "Ram" or "Mmap" instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Directories, IndexReaderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Mmap" : "Ram"; });

}  // namespace
}  // namespace scrivel::reader::index_reader_test
