#include "src/text/search/hybrid_filter.h"

#include <memory>
#include <utility>

namespace ruvonex::text::search {

using vector::store::RecordStore;
using vector::store::MetadataFilter;
using vector::hnsw::SlotFilter;
namespace metadata = vector::metadata;
namespace {

bool live_with_matching_metadata(const RecordStore& records, std::uint32_t slot, const MetadataFilter& filter) {
  return records.live_metadata_matches(
      slot, [&](const types::JsonValue* metadata) { return metadata != nullptr && filter.matches(*metadata); });
}

}  // namespace

SlotFilter hybrid_slot_filter(const RecordStore& records, const metadata::MetadataIndex* metadata_index,
                              const MetadataFilter& filter) {
  if (metadata_index != nullptr) {
    if (auto bitmap = filter.evaluate_bitmap(*metadata_index)) {
      // Shared, so that copies of the predicate made by the engine stay
      // cheap. The index may still hold the metadata of deleted slots, and a
      // deleted slot must not take the place of a live candidate.
      auto slots = std::make_shared<const types::RoaringBitmap>(std::move(*bitmap));
      return [slots, &records](std::uint32_t slot) { return slots->contains(slot) && records.is_live(slot); };
    }
  }
  return [&records, &filter](std::uint32_t slot) { return live_with_matching_metadata(records, slot, filter); };
}

std::vector<types::TextSearchResult> filter_text_results_by_metadata(const RecordStore& records,
                                                                     std::vector<types::TextSearchResult> hits,
                                                                     const MetadataFilter& filter) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const auto slot = records.get_slot(hits[i].id);
    if (!slot || !live_with_matching_metadata(records, *slot, filter)) continue;
    if (kept != i) hits[kept] = std::move(hits[i]);
    ++kept;
  }
  hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(kept), hits.end());
  return hits;
}

}  // namespace ruvonex::text::search
