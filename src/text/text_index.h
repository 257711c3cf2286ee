// TextIndex: a store's full-text index. One index of the text engine with a
// fixed two-field schema ("id": the record id as one term, stored; "text":
// the record's text, analyzed, with frequencies and positions, not stored),
// together with the one writer and the one reader the store keeps open for
// it while the index exists.
//
// Additions and deletions are queued and become visible to searches only at
// commit(); dropping the index loses what was queued since the last commit.
// index_document, delete_document and search may run concurrently from any
// number of threads; commit needs exclusive access. Every failure is a
// StoreError whose text is the engine's or the I/O error's text.
//
// Threads: the writer's indexing workers and segment updater with its merge
// pool (a merge under way is finished and dropped), the short-lived threads
// that reload the reader after "meta.json" changed, and for an on-disk index
// the "meta.json" watcher; all are stopped and joined when the TextIndex is
// destroyed, and none of them ever calls back out of the engine.
//
// Format: docs/text_index_format.md
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "scrivel/index/index.h"
#include "scrivel/indexer/index_writer.h"
#include "scrivel/reader/index_reader.h"
#include "scrivel/schema/field.h"
#include "scrivel/schema/schema.h"
#include "src/types/text_engine.h"

namespace ruvonex::text {

// The store's view of a text index (src/types/text_engine.h), which this
// index implements.
using types::StoreTextIndex;
using types::TextSearchConfig;
using types::TextSearchResult;

class TextIndex final : public StoreTextIndex {
 public:
  // The two-field schema: "id" (field 0, raw, document numbers only, stored)
  // and "text" (field 1, default analyzer, frequencies and positions).
  static scrivel::schema::Schema create_schema();

  // Opens the index in the folder `path`, creating the folder (and missing
  // parents) and a new index there when it holds no "meta.json". An existing
  // index whose schema is not the two-field schema is refused. Fails when
  // another writer holds the folder's writer lock, and for a budget whose
  // per-thread share lies outside [15,000,000, 4,293,967,295] bytes (a
  // budget too large for 64 bits counts as too large). A failure after the
  // creation leaves the folder with its initial, empty index.
  static TextIndex open_with_config(const std::string& path, const TextSearchConfig& config);
  // A new, empty index held in memory; fails as above for the budget.
  static TextIndex open_in_memory_with_config(const TextSearchConfig& config);

  TextIndex(TextIndex&&) noexcept = default;
  TextIndex& operator=(TextIndex&&) noexcept = default;
  TextIndex(const TextIndex&) = delete;
  TextIndex& operator=(const TextIndex&) = delete;
  ~TextIndex() override = default;

  // Replaces the document of `id` by one holding `text`, at the next commit.
  // Indexing one id twice between commits keeps the later text. Fails for
  // an id longer than the engine's term limit (it could never be deleted
  // again), for text that is not UTF-8 and when a writer worker has failed
  // since the last commit (then the earlier document of `id` is still
  // removed at the next commit).
  void index_document(std::string_view id, std::string_view text) override;
  // Fails as index_document does for an id longer than the term limit.
  void check_document(std::string_view id) const override;
  // Removes the document of `id` at the next commit. Never fails; an id
  // never indexed changes nothing.
  void delete_document(std::string_view id) override;
  // Makes every queued addition and deletion durable and visible to the
  // searches that start after it returns. On failure the searches keep the
  // previous commit's view.
  void commit() override;

  // The best `limit` documents of the committed index for the query, best
  // first by BM25 score, ties in index order. Terms without a field are
  // searched in "text" and, without an operator, are alternatives. A query
  // of white space only gives no results. Fails with "Invalid query: " and
  // the parser's text for a query that does not parse, with "Limit must be
  // greater than 0" for a limit of 0, with the engine's error when scoring
  // fails, and when a hit's stored id cannot be read back: a hit is never
  // dropped silently.
  std::vector<TextSearchResult> search(std::string_view query, std::size_t limit) const override;

  // The view of the last commit the reader has loaded.
  scrivel::reader::Searcher searcher() const { return reader_.searcher(); }
  // The writer's thread count and per-thread budget.
  const scrivel::index::IndexWriterOptions& writer_options() const { return writer_.options(); }
  scrivel::schema::Field id_field() const { return id_field_; }
  scrivel::schema::Field text_field() const { return text_field_; }

 private:
  TextIndex(scrivel::index::Index index, scrivel::indexer::IndexWriter writer, scrivel::reader::IndexReader reader);
  // The writer and the reader of an opened or created index.
  static TextIndex start(scrivel::index::Index index, const TextSearchConfig& config);

  // Declared so that destruction runs index, writer, reader: the writer's
  // threads stop (and queued operations are dropped) before the reader goes,
  // so no new "meta.json" appears once the reader waits for its reloads.
  scrivel::reader::IndexReader reader_;
  scrivel::indexer::IndexWriter writer_;
  scrivel::index::Index index_;
  scrivel::schema::Field id_field_;
  scrivel::schema::Field text_field_;
};

}  // namespace ruvonex::text
