/*
 * Exercises the writing side of a text index: adding, replacing and deleting documents, when such
 * changes become visible, which budgets, ids, texts and folders are refused, and what concurrent
 * writers leave behind. The usual path is to open an index in memory or in a temporary folder,
 * change documents, commit, and compare sets of ids. Two helpers read those sets through the
 * index's searcher instead of its own search: one walks the live documents of each segment, the
 * other runs a term query.
 */
#include "src/text/text_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scrivel/collector/top_docs.h"
#include "scrivel/index/index.h"
#include "scrivel/index/writer_options.h"
#include "scrivel/query/searcher_search.h"
#include "scrivel/query/term_query/term_query.h"
#include "scrivel/schema/term.h"
#include "src/base/base_testing.h"
#include "src/vector/error/store_error.h"

namespace ruvonex::text {
namespace {

using base::testing::error_of;
using base::testing::TempDir;
using vector::error::StoreError;
using IdSet = std::set<std::string>;
using scrivel::schema::Field;

// A document without a usable id yields a marker instead of a crash, so it shows up as a wrong
// entry in the compared set. The returned string is a copy because doc ends with this call.
std::string first_id(const scrivel::reader::Searcher& searcher, scrivel::common::DocAddress address, Field id) {
  auto doc = searcher.doc(address);
  auto value = doc.get_first(id);
  return value && value->as_str() ? std::string(*value->as_str()) : "<no id>";
}

// Every live document's stored id in the committed view.
IdSet live_ids(const TextIndex& index) {
  // One searcher serves the whole walk, so segment numbers and document numbers refer to the same
  // view even if a commit happens meanwhile.
  const auto searcher = index.searcher();
  IdSet ids;
  for (std::uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    for (auto doc : searcher.segment_readers()[ord].doc_ids_alive()) {
      // The set folds two live documents with the same id into one entry. A replacement that left
      // the old document behind would not show here; the tests look for the old text's words to
      // catch that.
      ids.insert(first_id(searcher, {ord, doc}, index.id_field()));
    }
  }
  return ids;
}

// The ids of the live documents whose text holds the (analyzed) word.
IdSet ids_with_word(const TextIndex& index, const std::string& word) {
  const auto searcher = index.searcher();
  // The word goes into the term as given, without analysis, so callers pass it in its indexed,
  // lower-case form.
  scrivel::query::TermQuery query(scrivel::schema::Term::from_field_text(index.text_field(), word),
                                  scrivel::schema::IndexRecordOption::WithFreqs);
  const scrivel::query::SearcherStatistics statistics(searcher);
  IdSet ids;
  // More than 1000 matches would be cut without notice; the largest set expected in these tests
  // has 400 ids.
  for (const auto& [score, address] :
       scrivel::collector::TopDocs::with_limit(1000).search(query, statistics, searcher, searcher.schema())) {
    ids.insert(first_id(searcher, address, index.id_field()));
  }
  return ids;
}

TextSearchConfig mb(std::size_t writer_buffer_mb) { return TextSearchConfig{writer_buffer_mb}; }

TEST(TextIndex, SchemaHasTheTwoFields) {
  const auto schema = TextIndex::create_schema();
  ASSERT_EQ(schema.num_fields(), 2u);
  // The numbers matter as well as the names: the search tests build documents by hand and address
  // the fields as 0 and 1.
  EXPECT_EQ(schema.get_field("id"), Field(0));
  EXPECT_EQ(schema.get_field("text"), Field(1));
  const auto& id = schema.get_field_entry(Field(0));
  const auto& text = schema.get_field_entry(Field(1));
  // A hit is identified by its stored id. The text is indexed but not stored, so it can be
  // searched but not read back.
  EXPECT_TRUE(id.is_stored());
  EXPECT_FALSE(text.is_stored());
  EXPECT_FALSE(id.is_fast());
  EXPECT_FALSE(text.is_fast());
}

TEST(TextIndex, ChangesAreVisibleAfterCommitOnly) {
  // Both kinds of storage must pass the same steps with the same results.
  for (bool on_disk : {false, true}) {
    SCOPED_TRACE(on_disk ? "on disk" : "in memory");
    TempDir dir;
    TextIndex index = on_disk ? TextIndex::open_with_config(dir.file("text_index"), mb(50))
                              : TextIndex::open_in_memory_with_config(mb(50));
    index.index_document("a", "the quick brown fox");
    index.index_document("b", "a lazy dog");
    index.index_document("c", "quick thinking");
    EXPECT_EQ(live_ids(index), IdSet{});
    index.commit();
    EXPECT_EQ(live_ids(index), (IdSet{"a", "b", "c"}));
    EXPECT_EQ(ids_with_word(index, "quick"), (IdSet{"a", "c"}));

    // Replace a with new text, delete b, and delete an id never indexed.
    index.index_document("a", "slow turtle");
    index.delete_document("b");
    index.delete_document("never");
    // The pending changes must not show yet: a is still found by its old text.
    EXPECT_EQ(ids_with_word(index, "quick"), (IdSet{"a", "c"}));
    index.commit();
    EXPECT_EQ(live_ids(index), (IdSet{"a", "c"}));
    EXPECT_EQ(ids_with_word(index, "quick"), IdSet{"c"});
    EXPECT_EQ(ids_with_word(index, "turtle"), IdSet{"a"});
    EXPECT_EQ(ids_with_word(index, "dog"), IdSet{});

    // Twice between two commits: the later text wins, one document.
    index.index_document("d", "first version");
    index.index_document("d", "second version");
    index.commit();
    // This is the check that proves the replacement within one batch. "version" below would give
    // the set {d} even if both documents were alive.
    EXPECT_EQ(ids_with_word(index, "first"), IdSet{});
    EXPECT_EQ(ids_with_word(index, "second"), IdSet{"d"});
    EXPECT_EQ(ids_with_word(index, "version"), IdSet{"d"});
  }
}

TEST(TextIndex, IdIsOneRawTerm) {
  TextIndex index = TextIndex::open_in_memory_with_config(mb(50));
  index.index_document("new york", "big apple");
  index.index_document("new", "brand new");
  index.commit();
  // If ids were split into words, both documents would share the term "new", and this deletion
  // could miss its target or take the other document with it.
  index.delete_document("new york");
  index.commit();
  EXPECT_EQ(live_ids(index), IdSet{"new"});
}

TEST(TextIndex, ReopenKeepsCommittedAndDropsUncommitted) {
  TempDir dir;
  // Two levels deep, so opening has to create the parent folder too.
  const std::string path = dir.file("nested/text_index");
  {
    TextIndex index = TextIndex::open_with_config(path, mb(50));
    index.index_document("kept", "alpha");
    index.commit();
    // Leaves one addition and one deletion pending when the index goes out of scope; neither may
    // survive the reopening.
    index.index_document("lost", "beta");
    index.delete_document("kept");
  }
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(path) / "meta.json"));
  TextIndex index = TextIndex::open_with_config(path, mb(50));
  EXPECT_EQ(live_ids(index), IdSet{"kept"});
  EXPECT_EQ(ids_with_word(index, "alpha"), IdSet{"kept"});
  // Writing works again after the reopening, so the first index gave up its writer lock when it
  // ended.
  index.index_document("new", "gamma");
  index.commit();
  EXPECT_EQ(live_ids(index), (IdSet{"kept", "new"}));
}

TEST(TextIndex, SecondOpenOfAFolderFailsOnTheWriterLock) {
  TempDir dir;
  // Has to stay alive through the loop, since it is what holds the lock.
  TextIndex first = TextIndex::open_with_config(dir.file("ti"), mb(50));
  const std::string lock_message =
      "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
      "`IndexWriter` working on this `Directory`, in this process or in a different process.";
  for (std::size_t budget : {50, 1}) {  // the lock is checked before the budget
    const std::string message =
        error_of<StoreError>([&] { TextIndex::open_with_config(dir.file("ti"), mb(budget)); });
    EXPECT_NE(message.find(lock_message), std::string::npos) << message;
  }
}

TEST(TextIndex, WriterBudgets) {
  const std::string too_small =
      "An invalid argument was passed: 'The memory arena in bytes per thread needs to be at least 15000000.'";
  const std::string too_large =
      "An invalid argument was passed: 'The memory arena in bytes per thread cannot exceed 4293967295'";
  // A megabyte counts as 1,000,000 bytes here, so with 64 bits the product fits up to
  // 18,446,744,073,709 MB and overflows from one more.
  const std::size_t huge = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::size_t writer_buffer_mb;
    std::string error;  // empty: opens
  };
  // The limits apply per thread: 14 MB is 14,000,000 bytes and below the minimum of 15,000,000,
  // while 15 MB meets it exactly.
  const Case cases[] = {
      {0, too_small},
      {14, too_small},
      {15, ""},
      {50, ""},
      // A product beyond 64 bits saturates instead of wrapping to a small,
      // valid-looking budget.
      {huge, too_large},
      {huge / 1'000'000 + 1, too_large},
      {18'446'744'073'710, too_large},  // wraps to 1,337,809,664 bytes unless saturated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer_buffer_mb);
    // The budget is checked the same way for both kinds of storage, with identical messages.
    for (bool on_disk : {false, true}) {
      TempDir dir;
      auto open = [&] {
        return on_disk ? TextIndex::open_with_config(dir.file("ti"), mb(c.writer_buffer_mb))
                       : TextIndex::open_in_memory_with_config(mb(c.writer_buffer_mb));
      };
      if (!c.error.empty()) {
        EXPECT_EQ(error_of<StoreError>(open), c.error);
        continue;
      }
      TextIndex index = open();
      // Only the cases of 15 and 50 get this far, so the plain product cannot overflow.
      const std::size_t budget = c.writer_buffer_mb * 1'000'000;
      // How many threads share the budget depends on the machine, so the expected split is
      // computed from its parallelism instead of being written down.
      EXPECT_EQ(index.writer_options(),
                scrivel::index::writer_options_for_budget(scrivel::index::available_parallelism(), budget));
    }
  }
  // 15,000,000 bytes is the minimum for one thread and leaves nothing for a second, so this result
  // is the same whatever the number of cores.
  TextIndex fifteen = TextIndex::open_in_memory_with_config(mb(15));
  EXPECT_EQ(fifteen.writer_options().num_worker_threads, 1u);
  EXPECT_EQ(fifteen.writer_options().memory_budget_per_thread, 15'000'000u);
}

TEST(TextIndex, FailedOpenLeavesAnEmptyIndexThatOpensLater) {
  TempDir dir;
  // 10 MB is below the minimum per thread. Only the fact of the failure matters here; the budget
  // test checks the text.
  EXPECT_NE(error_of<StoreError>([&] { TextIndex::open_with_config(dir.file("ti"), mb(10)); }), "(no error)");
  EXPECT_TRUE(std::filesystem::exists(dir / "ti/meta.json"));
  // Succeeding in the same folder shows that the failed attempt kept no writer lock.
  TextIndex index = TextIndex::open_with_config(dir.file("ti"), mb(50));
  EXPECT_EQ(live_ids(index), IdSet{});
}

TEST(TextIndex, OpenErrors) {
  TempDir dir;
  // A file where the folder should be: the I/O error's text.
  std::ofstream(dir.file("file")) << "x";
  EXPECT_EQ(error_of<StoreError>([&] { TextIndex::open_with_config(dir.file("file"), mb(50)); }),
            "Not a directory (os error 20)");

  // An index of another schema is refused and left as it was.
  scrivel::schema::SchemaBuilder builder;
  // A single field named "title", so both required fields are absent.
  builder.add_text_field("title", scrivel::schema::TextOptions().set_stored());
  std::filesystem::create_directories(dir / "other");
  scrivel::index::IndexBuilder().schema(builder.build()).create_in_dir(dir.file("other"));
  const std::string before = [&] {
    std::ifstream in(dir / "other/meta.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_EQ(error_of<StoreError>([&] { TextIndex::open_with_config(dir.file("other"), mb(50)); }),
            "The text index in " + dir.file("other") + " does not have the fields \"id\" and \"text\"");
  std::ifstream in(dir / "other/meta.json");
  // Compares the whole file byte for byte, so even a rewrite with the same meaning but another
  // layout would fail.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
  // Its writer lock was never taken.
  TextIndex::open_with_config(dir.file("fresh"), mb(50));

  // A damaged "meta.json": the engine's error, typed.
  std::filesystem::create_directories(dir / "broken");
  std::ofstream(dir.file("broken/meta.json")) << "{not json";
  const std::string message = error_of<StoreError>([&] { TextIndex::open_with_config(dir.file("broken"), mb(50)); });
  EXPECT_NE(message.find("Meta file cannot be deserialized"), std::string::npos) << message;
}

TEST(TextIndex, RefusesIdsBeyondTheTermLimitAndBadText) {
  TextIndex index = TextIndex::open_in_memory_with_config(mb(50));
  index.index_document(std::string(65'530, 'x'), "longest id that still works");
  index.index_document("keep", "original words");
  index.commit();
  // One byte over the limit; the message reports both the limit and the actual length.
  EXPECT_EQ(error_of<StoreError>([&] { index.index_document(std::string(65'531, 'y'), "too long"); }),
            "Text index ids are limited to 65530 bytes; got an id of 65531 bytes");
  // The byte 0xff never occurs in valid UTF-8, so this replacement must be refused.
  EXPECT_NE(error_of<StoreError>([&] { index.index_document("keep", "bad \xff text"); }), "(no error)");
  // Would lose "keep" if the refused call had already queued the deletion of the old document. The
  // text must therefore be checked before anything is changed.
  index.commit();
  EXPECT_EQ(live_ids(index), (IdSet{std::string(65'530, 'x'), "keep"}));
  EXPECT_EQ(ids_with_word(index, "original"), IdSet{"keep"});
  // The longest id must work for deletion as well as for indexing.
  index.delete_document(std::string(65'530, 'x'));
  index.commit();
  EXPECT_EQ(live_ids(index), IdSet{"keep"});
}

TEST(TextIndex, ConcurrentWritersAndSearchesBetweenCommits) {
  // Additions, deletions and searches share the index; commits are alone.
  TextIndex index = TextIndex::open_in_memory_with_config(mb(50));
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // t and round are captured by value because the loop changes t while earlier threads are
      // still running.
      threads.emplace_back([&index, t, round] {
        for (int i = 0; i < 200; ++i) {
          std::string id = "t";
          id += std::to_string(t);
          id += '_';
          id += std::to_string(i);
          // In the last round each thread deletes its 100 even ids and rewrites its 100 odd ones,
          // which leaves 4 * 100 = 400 documents. The thread number is part of every id, so no two
          // threads touch the same one and the outcome does not depend on their timing.
          if (round == 2 && i % 2 == 0) {
            index.delete_document(id);
          } else {
            std::string text = "round";
            text += std::to_string(round);
            index.index_document(id, text);
          }
          // Reads at i = 0, 50, 100 and 150 while other threads may be writing. The result is
          // dropped, as only the overlap matters.
          if (i % 50 == 0) (void)live_ids(index);
        }
      });
    }
    // All threads must be done before the commit, which may not overlap with additions or
    // deletions.
    for (auto& thread : threads) thread.join();
    index.commit();
  }
  // Every id holds its last text; the even ids were deleted in the last round.
  EXPECT_EQ(live_ids(index).size(), 400u);
  EXPECT_EQ(ids_with_word(index, "round2").size(), 400u);
  EXPECT_EQ(ids_with_word(index, "round1"), IdSet{});
}

}  // namespace
}  // namespace ruvonex::text
