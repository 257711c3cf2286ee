// IndexReader: hands every search a consistent, immutable view (Searcher) of
// the committed segments of an index, and replaces that view on reload.
//
// A reload reads "meta.json" and opens every listed segment under the
// directory's meta lock (so garbage collection cannot delete them meanwhile),
// opens the document stores, lets the warmers warm the new searcher, and
// publishes it. A segment the current view holds with the same deletes is
// not opened again: the new view shares its segment and document-store
// readers (and the store's block cache), so a reload costs what changed,
// not the size of the index. Searches already running keep the view they
// started with.
//
// Publication: the current searcher sits in a slot whose mutex is held only
// while a pointer is copied or swapped, never during a reload's work (nor
// while a replaced view is released), so searcher() never waits for a
// reload. (libstdc++ 12's std::atomic<std::shared_ptr> releases its lock bit
// after a load with a relaxed store, which leaves the next writer unordered
// with the reader by the language's rules.) Each view carries the generation id taken while its
// reload still held the meta lock, so ids follow the order in which reloads
// read "meta.json"; a reload publishes only when its id is newer than the
// current one. A slow reload that read an older "meta.json" therefore never
// replaces the view of a reload that read a newer one.
//
// With ReloadPolicy::OnCommitWithDelay the reader also reloads itself when
// the directory reports a change of "meta.json" (the error of such a reload
// is dropped; the current view stays).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "scrivel/directory/watch_callback.h"
#include "scrivel/index/index.h"
#include "scrivel/reader/searcher.h"
#include "scrivel/reader/searcher_generation.h"
#include "scrivel/reader/warming.h"

namespace scrivel::reader {

enum class ReloadPolicy : std::uint8_t { Manual = 0, OnCommitWithDelay = 1 };

class InnerIndexReader;

class IndexReader {
 public:
  // The current view. Never fails, never waits for a reload.
  Searcher searcher() const;
  // Builds a new view and publishes it unless a newer one is already
  // current. Throws ScrivelError; the current view then stays.
  void reload() const;

  // The generations some searcher still holds.
  const GenerationInventory& searcher_generation_inventory() const;
  const WarmingState& warming_state() const;

 private:
  friend class IndexReaderBuilder;
  IndexReader(std::shared_ptr<InnerIndexReader> inner, std::optional<directory::WatchHandle> watch_handle)
      : inner_(std::move(inner)), watch_handle_(std::move(watch_handle)) {}

  std::shared_ptr<InnerIndexReader> inner_;
  std::optional<directory::WatchHandle> watch_handle_;  // present with OnCommitWithDelay
};

class IndexReaderBuilder {
 public:
  // Reload policy OnCommitWithDelay, no warmers, one warming thread, 100
  // cached document-store blocks per segment.
  explicit IndexReaderBuilder(index::Index index) : index_(std::move(index)) {}

  IndexReaderBuilder& reload_policy(ReloadPolicy policy) {
    reload_policy_ = policy;
    return *this;
  }
  IndexReaderBuilder& warmers(std::vector<std::weak_ptr<Warmer>> warmers) {
    warmers_ = std::move(warmers);
    return *this;
  }
  IndexReaderBuilder& num_warming_threads(std::size_t n) {
    num_warming_threads_ = n;
    return *this;
  }
  IndexReaderBuilder& doc_store_cache_num_blocks(std::size_t n) {
    doc_store_cache_num_blocks_ = n;
    return *this;
  }

  ReloadPolicy get_reload_policy() const { return reload_policy_; }
  std::size_t get_num_warming_threads() const { return num_warming_threads_; }
  std::size_t get_doc_store_cache_num_blocks() const { return doc_store_cache_num_blocks_; }
  std::size_t num_warmers() const { return warmers_.size(); }

  // Builds the first view and, with OnCommitWithDelay, subscribes to
  // "meta.json". Throws ScrivelError (the first view's errors, the watch's);
  // no reader exists then.
  IndexReader try_into() const;

 private:
  ReloadPolicy reload_policy_ = ReloadPolicy::OnCommitWithDelay;
  index::Index index_;
  std::vector<std::weak_ptr<Warmer>> warmers_;  // registration order
  std::size_t num_warming_threads_ = 1;
  std::size_t doc_store_cache_num_blocks_ = 100;
};

// Shared by the reader and its reload callback.
class InnerIndexReader {
 public:
  InnerIndexReader(index::Index index, std::size_t doc_store_cache_num_blocks, WarmingState warming_state,
                   std::shared_ptr<GenerationInventory> inventory);

  Searcher searcher() const;
  void reload();
  // A new view of the index as "meta.json" lists it now; does not publish.
  // Throws ScrivelError: LockFailure (meta lock), the errors of reading
  // "meta.json" and opening the segments and stores, warming errors.
  std::shared_ptr<const SearcherInner> create_searcher();
  // Makes `next` current unless the current view is as new or newer.
  void publish(std::shared_ptr<const SearcherInner> next);

  const GenerationInventory& inventory() const { return *searcher_generation_inventory_; }
  const WarmingState& warming_state() const { return warming_state_; }

 private:
  const std::size_t doc_store_cache_num_blocks_;
  const index::Index index_;
  const WarmingState warming_state_;
  mutable std::mutex slot_mutex_;                 // guards searcher_ for a pointer copy or swap only
  std::shared_ptr<const SearcherInner> searcher_;  // never empty once built; guarded by slot_mutex_
  std::atomic<std::uint64_t> searcher_generation_counter_ = 0;  // the next generation id
  const std::shared_ptr<GenerationInventory> searcher_generation_inventory_;  // shared with warming_state_
};

}  // namespace scrivel::reader
