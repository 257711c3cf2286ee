// The text requests of VectorStore: an update that rewrites a record with a
// text, and a text search that commits first and joins each hit to its
// record's metadata. Both are written over the store's public text and
// record operations and take no lock of their own beyond theirs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/vector/store/vector_store.h"

namespace ruvonex::vector::store {

void VectorStore::update_with_text(std::string_view id, std::optional<std::vector<float>> vector,
                                   std::optional<types::JsonValue> metadata, std::string_view text) {
  auto current = get(id);
  if (!current) {
    throw TextUpdateRefusal(TextUpdateRefusal::Reason::NoRecord, "Vector with ID '" + std::string(id) + "' not found");
  }
  const bool metadata_given = metadata.has_value();
  types::JsonValue new_metadata = metadata_given ? std::move(*metadata) : std::move(current->second);
  if (new_metadata.is_object()) {
    types::JsonValue::Object& members = new_metadata.as_object();
    if (metadata_given && members.contains("text")) {
      throw TextUpdateRefusal(TextUpdateRefusal::Reason::TextGivenTwice,
                              "Cannot provide both 'text' parameter and 'metadata.text' - use one or the other");
    }
    members.insert_or_assign("text", types::JsonValue(std::string(text)));
  }
  std::vector<float> new_vector = vector ? std::move(*vector) : std::move(current->first);
  if (has_text_search()) {
    set_with_text(id, std::move(new_vector), text, std::move(new_metadata));
  } else {
    set(id, std::move(new_vector), std::move(new_metadata));
  }
}

std::vector<TextHit> VectorStore::search_text_with_metadata(std::string_view query, std::size_t k) {
  commit_text();
  std::vector<types::TextSearchResult> found = search_text(query, k);
  std::vector<TextHit> hits;
  hits.reserve(found.size());
  std::vector<std::uint32_t> slots;
  slots.reserve(found.size());
  for (types::TextSearchResult& hit : found) {
    // No slot is numbered 2^32 − 1, so an id without a live record gets it.
    slots.push_back(records_.get_slot(hit.id).value_or(0xFFFF'FFFFu));
    hits.push_back(TextHit{std::move(hit.id), hit.score, HitMetadata()});
  }
  // One pass under the table's read locks; the shared metadata costs no copy.
  records_.for_each_live_of(
      hits.size(), [&](std::size_t i) { return slots[i]; },
      [&](std::size_t i, const RecordView& record) {
        hits[i].metadata = HitMetadata(record.shared_metadata());
        return true;
      });
  return hits;
}

}  // namespace ruvonex::vector::store
