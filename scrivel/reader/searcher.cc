/*
 * Assembles the state behind a searcher and answers questions about the whole index by asking its
 * segments in turn. Construction opens or takes over one document store per segment, so the same
 * ordinal finds a segment's reader and its store. Totals are sums over the segments. An ordinal
 * out of range or a generation that does not fit panics, while I/O errors caught from document and
 * term lookups are rethrown as ScrivelError.
 */
#include "scrivel/reader/searcher.h"

#include <string>

#include "scrivel/common/io_error.h"
#include "scrivel/common/panic.h"
#include "scrivel/error/error.h"

namespace scrivel::reader {

using error::ScrivelError;

namespace {

// Entry i of `reused` belongs to segment i. The list may be shorter than the segments, even empty;
// where an entry is missing or holds nothing, the store is opened with the given cache size.
std::vector<store::StoreReader> open_store_readers(const std::vector<SegmentReader>& segment_readers,
                                                   std::vector<std::optional<store::StoreReader>> reused,
                                                   std::size_t cache_num_blocks) {
  std::vector<store::StoreReader> stores;
  stores.reserve(segment_readers.size());
  for (std::size_t i = 0; i < segment_readers.size(); ++i) {
    if (i < reused.size() && reused[i]) {
      stores.push_back(std::move(*reused[i]));
    } else {
      stores.push_back(segment_readers[i].get_store_reader(cache_num_blocks));
    }
  }
  return stores;
}

}  // namespace

// Passes an empty reuse list, so a store is opened for each segment.
SearcherInner::SearcherInner(index::Index index, std::vector<SegmentReader> segment_readers,
                             TrackedGeneration generation, std::size_t doc_store_cache_num_blocks)
    : SearcherInner(std::move(index), std::move(segment_readers), {}, std::move(generation),
                    doc_store_cache_num_blocks) {}

SearcherInner::SearcherInner(index::Index index, std::vector<SegmentReader> segment_readers,
                             std::vector<std::optional<store::StoreReader>> reused_stores,
                             TrackedGeneration generation, std::size_t doc_store_cache_num_blocks)
    : schema_(index.schema()),
      index_(std::move(index)),
      segment_readers_(std::move(segment_readers)),
      store_readers_(open_store_readers(segment_readers_, std::move(reused_stores), doc_store_cache_num_blocks)),
      generation_(std::move(generation)) {
  // The id 0 given here plays no part, because only the segments are compared. Each is paired with
  // the opstamp of its deletes, so a generation made for other deletes of the same segments is
  // caught too.
  if (SearcherGeneration::from_segment_readers(segment_readers_, 0).segments() != generation_->segments()) {
    common::panic("Set of segments referenced by this Searcher and its SearcherGeneration must match");
  }
}

const SegmentReader& Searcher::segment_reader(std::uint32_t segment_ord) const {
  const auto& readers = segment_readers();
  // In a searcher of 2 segments, ordinals 0 and 1 are valid and 2 panics.
  if (segment_ord >= readers.size()) {
    common::panic("segment ordinal " + std::to_string(segment_ord) + " of a searcher of " +
                  std::to_string(readers.size()) + " segments");
  }
  return readers[segment_ord];
}

schema::document::CompactDoc Searcher::doc(common::DocAddress address) const {
  const auto& stores = inner_->store_readers();
  if (address.segment_ord >= stores.size()) {
    common::panic("segment ordinal " + std::to_string(address.segment_ord) + " of a searcher of " +
                  std::to_string(stores.size()) + " segments");
  }
  try {
    // Only the segment ordinal is checked here; the document id goes to the store as it is.
    return stores[address.segment_ord].get(address.doc_id);
  } catch (const common::IoError& e) {
    throw ScrivelError::io_error(e);
  }
}

std::uint64_t Searcher::total_num_tokens(schema::Field field) const {
  std::uint64_t total = 0;
  for (const SegmentReader& reader : segment_readers()) total += reader.inverted_index(field)->total_num_tokens();
  return total;
}

std::uint64_t Searcher::total_num_docs() const {
  std::uint64_t total = 0;
  // Adds max_doc, not num_docs, so deleted documents still count: a segment of 2 documents with
  // one deleted adds 2.
  for (const SegmentReader& reader : segment_readers()) total += reader.max_doc();
  return total;
}

std::uint64_t Searcher::doc_freq(const schema::Term& term) const {
  std::uint64_t total = 0;
  for (const SegmentReader& reader : segment_readers()) {
    const auto inverted = reader.inverted_index(term.field());
    try {
      // A segment without the term adds 0. Deleted documents still count, as the figure comes from
      // the segment's term dictionary.
      total += inverted->doc_freq(term);
    } catch (const common::IoError& e) {
      throw ScrivelError::io_error(e);
    }
  }
  return total;
}

}  // namespace scrivel::reader
