// The metadata filter steps of a hybrid search: a slot predicate for the
// vector side and a filter over the text side's hits.
//
// Both sides drop a record that has no metadata, whatever the filter (also
// a negation, which an empty metadata object would satisfy): a hybrid hit
// passes a filter only on metadata it actually has. The record table and the
// filter must outlive what these functions return.
#pragma once

#include <vector>

#include "src/types/text_engine.h"
#include "src/vector/hnsw/engine_view.h"
#include "src/vector/metadata/metadata_index.h"
#include "src/vector/store/filter.h"
#include "src/vector/store/record_store.h"

namespace ruvonex::text::search {

// The predicate the vector engine's filtered search tests slots with: a live
// slot in the filter's bitmap when the metadata index answers the filter,
// else a live record with metadata that the filter matches.
// Safe to call from several threads at once.
vector::hnsw::SlotFilter hybrid_slot_filter(const vector::store::RecordStore& records,
                                            const vector::metadata::MetadataIndex* metadata_index,
                                            const vector::store::MetadataFilter& filter);

// The hits whose id has a live record with metadata that the filter
// matches, in their order and with their scores.
std::vector<types::TextSearchResult> filter_text_results_by_metadata(const vector::store::RecordStore& records,
                                                                     std::vector<types::TextSearchResult> hits,
                                                                     const vector::store::MetadataFilter& filter);

}  // namespace ruvonex::text::search
