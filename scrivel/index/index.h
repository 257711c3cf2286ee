// Index: the handle through which everything reaches one full-text index:
// its managed directory, schema, settings, analyzers, executor and the
// inventory of its segment records. IndexBuilder creates a new index in a
// folder, in memory or in a given directory; Index::open opens an existing one.
//
// Copies are handles on the same index: they share the directory's state,
// the schema, the executor, both tokenizer registries and the inventory, so
// a segment record registered through one copy is listed by all. Copies may
// be used from any number of threads.
//
// Readers and writers are defined by the code that builds them
// (reader::IndexReaderBuilder here, indexer::IndexWriter in the layer
// above). The handle names them only by declaration: reader_builder() is
// defined with the reader (scrivel/reader/index_reader.cc), the writer()
// family with the writer (scrivel/indexer/index_writer.cc), so calling them
// takes those headers and libraries and this one stays free of both. What
// every writer starts with, the budget rules and the writer lock, is in
// writer_options.h.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scrivel/core/executor.h"
#include "scrivel/directory/directory.h"
#include "scrivel/directory/managed_directory.h"
#include "scrivel/index/index_meta.h"
#include "scrivel/schema/schema.h"
#include "scrivel/tokenizer/tokenizer_manager.h"

namespace scrivel::indexer {
class IndexWriter;
}  // namespace scrivel::indexer

namespace scrivel::reader {
class IndexReaderBuilder;
}  // namespace scrivel::reader

namespace scrivel::index {

class Segment;
struct IndexWriterOptions;

class Index {
 public:
  // Whether the directory holds "meta.json". Throws ScrivelError (OpenReadError).
  static bool exists(const directory::Directory& directory);
  // Opens the folder's memory-mapped directory, then open(). Throws
  // ScrivelError (OpenDirectoryError and the errors of open()).
  static Index open_in_dir(const std::string& path);
  // Wraps the directory and loads "meta.json". Throws ScrivelError.
  static Index open(std::unique_ptr<directory::Directory> directory);
  // A handle over loaded metadata whose segments are registered in
  // `inventory`: single-threaded executor, default analyzers. Never fails.
  static Index open_from_metas(std::shared_ptr<directory::ManagedDirectory> directory, const IndexMeta& metas,
                               std::shared_ptr<SegmentMetaInventory> inventory);

  // Reads "meta.json" and registers its segments in this index's inventory.
  // Throws ScrivelError as index::load_metas.
  IndexMeta load_metas() const;
  // The segments of the last commit, in "meta.json" order. Throws as load_metas.
  std::vector<SegmentMeta> searchable_segment_metas() const { return load_metas().segments; }
  std::vector<Segment> searchable_segments() const;
  Segment segment(SegmentMeta segment_meta) const;
  // A new segment record registered in this index's inventory.
  SegmentMeta new_segment_meta(SegmentId segment_id, std::uint32_t max_doc) const {
    return inventory_->new_segment_meta(segment_id, max_doc);
  }

  // The builder of this index's reader: reload policy OnCommitWithDelay, no
  // warmers, one warming thread, 100 cached document-store blocks.
  // Defined in scrivel/reader/index_reader.cc.
  reader::IndexReaderBuilder reader_builder() const;
  // The index writer with an overall memory budget in bytes, split over
  // min(processors, 8) threads, fewer when each would get less than
  // 15,000,000 bytes; writer_with_num_threads with a given thread count;
  // writer_with_options with options already chosen. Throws ScrivelError
  // as indexer::IndexWriter::create. Defined in
  // scrivel/indexer/index_writer.cc.
  indexer::IndexWriter writer(std::size_t overall_memory_budget) const;
  indexer::IndexWriter writer_with_num_threads(std::size_t num_threads, std::size_t overall_memory_budget) const;
  indexer::IndexWriter writer_with_options(const IndexWriterOptions& options) const;

  directory::ManagedDirectory& directory() const { return *directory_; }
  const schema::Schema& schema() const { return schema_; }
  const IndexSettings& settings() const { return settings_; }
  const core::Executor& search_executor() const { return *executor_; }
  const tokenizer::TokenizerManager& tokenizers() const { return tokenizers_; }
  const tokenizer::TokenizerManager& fast_field_tokenizer() const { return fast_field_tokenizers_; }
  SegmentMetaInventory& inventory() const { return *inventory_; }

 private:
  friend class IndexBuilder;
  Index(std::shared_ptr<directory::ManagedDirectory> directory, schema::Schema schema, IndexSettings settings,
        std::shared_ptr<SegmentMetaInventory> inventory)
      : directory_(std::move(directory)),
        schema_(std::move(schema)),
        settings_(settings),
        executor_(std::make_shared<const core::Executor>(core::Executor::single_thread())),
        inventory_(std::move(inventory)) {}

  std::shared_ptr<directory::ManagedDirectory> directory_;  // never null
  schema::Schema schema_;
  IndexSettings settings_;
  std::shared_ptr<const core::Executor> executor_;  // never null; runs searches
  tokenizer::TokenizerManager tokenizers_;          // analyzers for indexing and query parsing
  tokenizer::TokenizerManager fast_field_tokenizers_;  // normalizers of text fast fields
  std::shared_ptr<SegmentMetaInventory> inventory_;  // never null
};

class IndexBuilder {
 public:
  // No schema, default settings, default analyzers.
  IndexBuilder() = default;

  IndexBuilder& schema(schema::Schema schema) {
    schema_ = std::move(schema);
    return *this;
  }
  IndexBuilder& settings(IndexSettings settings) {
    index_settings_ = settings;
    return *this;
  }
  IndexBuilder& tokenizers(tokenizer::TokenizerManager manager) {
    tokenizer_manager_ = std::move(manager);
    return *this;
  }
  IndexBuilder& fast_field_tokenizers(tokenizer::TokenizerManager manager) {
    fast_field_tokenizer_manager_ = std::move(manager);
    return *this;
  }

  // Throws ScrivelError InvalidArgument ("no schema passed") without a schema.
  void validate() const;
  // Throws ScrivelError IndexBuilderMissingArgument ("schema") without one.
  schema::Schema get_expect_schema() const;

  // In an existing folder that holds no index yet. Throws ScrivelError
  // (OpenDirectoryError, IndexAlreadyExists leaving the folder untouched,
  // and the errors of create()).
  Index create_in_dir(const std::string& path) const;
  // In a new, empty in-memory directory.
  Index create_in_ram() const;
  // Writes the "meta.json" of an empty index into the directory and syncs
  // it. Throws ScrivelError.
  Index create(std::unique_ptr<directory::Directory> directory) const;

 private:
  std::optional<schema::Schema> schema_;
  IndexSettings index_settings_;
  tokenizer::TokenizerManager tokenizer_manager_;
  tokenizer::TokenizerManager fast_field_tokenizer_manager_;
};

}  // namespace scrivel::index
