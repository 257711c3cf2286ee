/*
 * Builds views of the index, publishes them into one mutex-guarded slot, and ties reloads to the
 * directory's change notice. A reload runs create_searcher and then publish: the first gathers
 * segment readers under the meta lock, numbers the view, then builds and warms it; the second
 * swaps it in if its id is higher. The builder runs the same two steps once before it gives out a
 * reader, so the slot is filled before the first search. IndexReader forwards its calls to a
 * shared InnerIndexReader, which the watch callback holds as well.
 */
#include "scrivel/reader/index_reader.h"

#include <optional>
#include <utility>

#include "scrivel/common/io_error.h"
#include "scrivel/directory/directory_error.h"
#include "scrivel/error/error.h"

namespace scrivel::reader {

using error::ScrivelError;

Searcher IndexReader::searcher() const { return inner_->searcher(); }

void IndexReader::reload() const { inner_->reload(); }

const GenerationInventory& IndexReader::searcher_generation_inventory() const { return inner_->inventory(); }

const WarmingState& IndexReader::warming_state() const { return inner_->warming_state(); }

InnerIndexReader::InnerIndexReader(index::Index index, std::size_t doc_store_cache_num_blocks,
                                   WarmingState warming_state, std::shared_ptr<GenerationInventory> inventory)
    : doc_store_cache_num_blocks_(doc_store_cache_num_blocks),
      index_(std::move(index)),
      warming_state_(std::move(warming_state)),
      searcher_generation_inventory_(std::move(inventory)) {}

std::shared_ptr<const SearcherInner> InnerIndexReader::create_searcher() {
  // The current view's readers of segments whose files are unchanged (same
  // segment, same deletes) serve the new view too, and a segment with new
  // deletes keeps all but its deletes file: a reload after a commit opens
  // only the segments the commit added and the deletes files it wrote.
  std::shared_ptr<const SearcherInner> previous;
  {
    const std::lock_guard lock(slot_mutex_);
    // This copy keeps the old view's readers alive while they are reused below, even if another
    // reload replaces the view meanwhile. It is empty on the first build, and then each segment is
    // opened.
    previous = searcher_;
  }
  std::vector<SegmentReader> segment_readers;
  std::vector<std::optional<store::StoreReader>> reused_stores;
  std::uint64_t generation_id = 0;
  {
    std::optional<directory::DirectoryLock> meta_lock;
    try {
      meta_lock.emplace(index_.directory().acquire_lock(directory::META_LOCK()));
    } catch (const directory::LockError& e) {
      throw ScrivelError::lock_failure(std::make_shared<directory::LockError>(e), std::nullopt);
    }
    for (const index::Segment& segment : index_.searchable_segments()) {
      std::optional<std::size_t> same;
      if (previous) {
        const std::vector<SegmentReader>& readers = previous->segment_readers();
        for (std::size_t i = 0; i < readers.size() && !same; ++i) {
          // `same` is the segment's position in the old view, which may differ from its place in
          // the new list. Deletes are left out of the match, as they are compared separately
          // below.
          if (readers[i].segment_id() == segment.meta().id() && readers[i].max_doc() == segment.meta().max_doc()) {
            same = i;
          }
        }
      }
      if (same) {
        const SegmentReader& known = previous->segment_readers()[*same];
        segment_readers.push_back(
            known.delete_opstamp() == segment.meta().delete_opstamp() ? known : known.with_deletes_of(segment));
        // Both vectors grow by one entry per segment, so position i means the same segment in
        // each. An empty entry tells SearcherInner to open that store itself.
        reused_stores.emplace_back(previous->store_readers()[*same]);
      } else {
        segment_readers.push_back(SegmentReader::open(segment));
        reused_stores.emplace_back();
      }
    }
    // Taken while the lock still orders the reloads: a later id always
    // means a later reading of "meta.json".
    generation_id = searcher_generation_counter_.fetch_add(1);
  }
  // The generation is computed from segment_readers, so this must come before they are moved into
  // the new view.
  TrackedGeneration generation = searcher_generation_inventory_->track(
      SearcherGeneration::from_segment_readers(segment_readers, generation_id));
  // Gives up this call's hold on the old view before the stores are opened and the warmers run, so
  // that it does not prolong that view's life through the slow work.
  previous.reset();
  auto inner = std::make_shared<const SearcherInner>(index_, std::move(segment_readers), std::move(reused_stores),
                                                     std::move(generation), doc_store_cache_num_blocks_);
  // An exception from a warmer leaves here before anything is published. The generation id already
  // taken is not given back, so ids can have gaps.
  warming_state_.warm_new_searcher_generation(Searcher(inner));
  return inner;
}

Searcher InnerIndexReader::searcher() const {
  std::shared_ptr<const SearcherInner> current;
  {
    const std::lock_guard lock(slot_mutex_);
    current = searcher_;
  }
  return Searcher(std::move(current));
}

void InnerIndexReader::publish(std::shared_ptr<const SearcherInner> next) {
  const std::uint64_t next_id = next->generation().generation_id();
  {
    const std::lock_guard lock(slot_mutex_);
    // With id 2 current, a view of id 1 or 2 is dropped and one of id 3 goes in.
    if (searcher_ && searcher_->generation().generation_id() >= next_id) return;
    searcher_.swap(next);
  }
  // `next` now holds the replaced view, released here outside the lock.
}

void InnerIndexReader::reload() { publish(create_searcher()); }

IndexReader IndexReaderBuilder::try_into() const {
  std::shared_ptr<GenerationInventory> inventory = GenerationInventory::create();
  WarmingState warming_state(num_warming_threads_, warmers_, inventory);
  auto inner = std::make_shared<InnerIndexReader>(index_, doc_store_cache_num_blocks_, std::move(warming_state),
                                                  std::move(inventory));
  inner->publish(inner->create_searcher());
  if (reload_policy_ == ReloadPolicy::Manual) return IndexReader(std::move(inner), std::nullopt);
  // The callback captures its own copy of the shared pointer, so moving `inner` into the reader
  // below does not empty it.
  directory::WatchCallback callback([inner] {
    try {
      inner->reload();
    } catch (...) {
      // The current view stays until a later reload succeeds.
    }
  });
  try {
    directory::WatchHandle handle = index_.directory().watch(std::move(callback));
    return IndexReader(std::move(inner), std::move(handle));
  } catch (const common::IoError& e) {
    throw ScrivelError::io_error(e);
  }
}

}  // namespace scrivel::reader

namespace scrivel::index {

reader::IndexReaderBuilder Index::reader_builder() const { return reader::IndexReaderBuilder(*this); }

}  // namespace scrivel::index
