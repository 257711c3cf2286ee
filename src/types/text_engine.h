// The store's view of its full-text index, free of the text engine: the
// vector store includes this header, never the engine's.
//
// TextEngine is the text side of a hybrid search, as the query planner sees
// it; tests can stand in a fixed ranking. StoreTextIndex adds what the store
// does to its index: queue additions and deletions and commit them.
// TextIndex (text_index.h) implements both.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruvonex::types {

// Unit of writer_buffer_mb.
inline constexpr std::size_t WRITER_BUFFER_UNIT_BYTES = 1'000'000;
// The writer budget of a store that gives no configuration, and of every
// reopened index.
inline constexpr std::size_t DEFAULT_WRITER_BUFFER_MB = 50;

struct TextSearchConfig {
  // The writer's memory budget in units of 1,000,000 bytes. Each indexing
  // thread needs at least 15,000,000 bytes, so below 15 opening fails.
  std::size_t writer_buffer_mb = DEFAULT_WRITER_BUFFER_MB;

  bool operator==(const TextSearchConfig&) const = default;
};

struct TextSearchResult {
  std::string id;  // the record id stored with the document
  float score;     // BM25 score; higher is better
};

class TextEngine {
 public:
  virtual ~TextEngine() = default;
  // At most `limit` results, best first. Throws StoreError.
  virtual std::vector<TextSearchResult> search(std::string_view query, std::size_t limit) const = 0;
};

// A store's full-text index: documents keyed by record id. Additions and
// deletions are queued and reach searches at commit(). index_document,
// delete_document and search may run concurrently; commit needs exclusive
// access. Destroying the index stops and joins its threads and drops what
// was queued since the last commit.
class StoreTextIndex : public TextEngine {
 public:
  // Replaces the document of `id` by one holding `text`, at the next
  // commit. Throws StoreError, e.g. for an id the index could never delete
  // again.
  virtual void index_document(std::string_view id, std::string_view text) = 0;
  // Throws the StoreError index_document gives an id it can never take,
  // queueing nothing; for a caller that must refuse a record before it
  // changes anything else.
  virtual void check_document(std::string_view /*id*/) const {}
  // Removes the document of `id` at the next commit. Never fails.
  virtual void delete_document(std::string_view id) = 0;
  // Makes every queued addition and deletion durable and searchable.
  // Throws StoreError.
  virtual void commit() = 0;
};

// Opens a store's text index: on disk in `folder` (created when missing,
// an existing index reopened), or in memory when no folder is given.
// Throws StoreError.
using TextIndexOpener = std::function<std::unique_ptr<StoreTextIndex>(const std::optional<std::string>& folder,
                                                                      const TextSearchConfig& config)>;

}  // namespace ruvonex::types
