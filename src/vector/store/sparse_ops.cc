// Sparse vectors of VectorStore: the sparse index's store-level writers, the
// sparse search with filters and the dense-plus-sparse fusion.
#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "src/types/fusion_defaults.h"
#include "src/vector/store/result_order.h"
#include "src/vector/store/vector_store.h"

namespace ruvonex::vector::store {

using sparse::SparseVector;
using sparse::index::SlotScore;
using types::JsonValue;

namespace {

// The test divides before it multiplies, so a huge k saturates instead of wrapping: MAX / 4 + 1
// times four would come out as 0 and fetch nothing.
std::size_t times_four_saturating(std::size_t k) {
  constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
  return k > MAX / 4 ? MAX : 4 * k;
}

}  // namespace

void VectorStore::enable_sparse() {
  const ChangeNote change = note_change();
  sparse_.enable();
}

bool VectorStore::has_sparse() const { return sparse_.enabled(); }

// Replaces an existing record's metadata and sparse vector but not its dense vector; a new id gets
// a zero dense vector. The steps run as log, metadata, sparse index, checkpoint.
void VectorStore::set_sparse(std::string_view id, const SparseVector& vector, JsonValue metadata) {
  const ChangeNote change = note_change();
  std::shared_lock write(write_lock_);
  const std::string metadata_json = check_storable(id, records_.dimensions(), metadata);
  enable_sparse();
  const std::optional<std::uint32_t> existing = records_.get_slot(id);
  std::vector<float> logged_vector;
  if (existing) {
    // The dense vector is read back just for the log record. Without a log it stays empty here,
    // which is harmless because the branch for an existing slot doesn't use it again.
    if (durability_.is_persistent()) {
      logged_vector = records_.with_vector_by_slot(*existing, [](std::span<const float> v) {
                                return std::vector<float>(v.begin(), v.end());
                              }).value_or(std::vector<float>{});
    }
  } else {
    // The zero vector stays out of the engine: it would only be found as
    // noise by dense searches.
    logged_vector.assign(records_.dimensions(), 0.0f);
  }
  // The log record comes first: a failed write leaves the record as it was.
  if (durability_.is_persistent()) durability_.log_insert_and_sync(id, logged_vector, metadata_json);
  std::uint32_t slot = 0;
  if (existing) {
    slot = *existing;
    {
      // The slot keeps its number, so its old entries must go first or filters would still match
      // the former metadata. The index also has to read metadata before update_metadata below
      // moves it away.
      std::unique_lock lock(metadata_lock_);
      metadata_index_.remove(slot);
      metadata_index_.index_json(slot, metadata);
    }
    records_.update_metadata(slot, std::move(metadata));
  } else {
    slot = records_.set(std::string(id), logged_vector, metadata);
    std::unique_lock lock(metadata_lock_);
    metadata_index_.index_json(slot, metadata);
  }
  {
    // Taken after metadata_lock_ is released: sparse_search acquires metadata_lock_ while holding
    // this lock, so nesting the two the other way round here could deadlock.
    std::unique_lock lock(sparse_.lock);
    sparse_.index->insert(slot, vector);
  }
  // Last, so that a checkpoint it runs saves the sparse vector too.
  checkpoint_if_wal_full(write);
}

void VectorStore::set_hybrid_sparse(std::string_view id, std::vector<float> dense,
                                    const SparseVector& vector, JsonValue metadata) {
  const ChangeNote change = note_change();
  enable_sparse();
  std::shared_lock write(write_lock_);
  // As set(): with a text index the record's document follows its metadata.
  const std::uint32_t slot = insert_following_text(id, std::move(dense), std::move(metadata));
  {
    std::unique_lock lock(sparse_.lock);
    sparse_.index->insert(slot, vector);
  }
  // Last, so that a checkpoint it runs saves the sparse vector too.
  checkpoint_if_wal_full(write);
}

// Keeps the candidates' order and turns scores into distances by negation, so a score of 4 becomes
// -4 and smaller still means better. The result can be shorter than the input.
std::vector<SearchResult> VectorStore::sparse_candidates_to_results(
    const std::vector<SlotScore>& candidates) const {
  std::vector<SearchResult> results;
  results.reserve(candidates.size());
  for (const SlotScore& c : candidates) {
    auto fields = records_.get_result_fields_by_slot(c.slot);
    if (!fields) continue;  // deleted since it was indexed
    results.push_back(SearchResult{
        std::move(fields->first), -c.score,
        fields->second ? std::move(*fields->second) : metadata::DEFAULT_METADATA});
  }
  return results;
}

std::vector<SearchResult> VectorStore::sparse_search(const SparseVector& query, std::size_t k,
                                                     const MetadataFilter* filter) const {
  // Held until the results are built, so set_sparse cannot change the index between scoring a slot
  // and looking up its record.
  std::shared_lock sparse_lock(sparse_.lock);
  if (!sparse_.index) throw StoreError("Sparse index not enabled. Call enable_sparse() first");
  const sparse::index::SparseIndex& index = *sparse_.index;
  if (filter == nullptr) return sparse_candidates_to_results(index.search(query, k));

  std::vector<SlotScore> candidates;
  {
    std::shared_lock metadata_lock(metadata_lock_);
    // A bitmap means the metadata index could answer the whole filter, so the search itself skips
    // the slots outside it. Otherwise the block ends, metadata_lock_ is released and the records'
    // own metadata is tested below.
    if (std::optional<types::RoaringBitmap> allowed = filter->evaluate_bitmap(metadata_index_, records_.slot_count())) {
      candidates = index.search_with_filter(
          query, k, [&](std::uint32_t slot) { return allowed->contains(slot); });
      return sparse_candidates_to_results(candidates);
    }
  }
  // The filter is applied to a limited set of top candidates, so fewer than k hits can come back
  // although more records match: for k = 10, matches are sought among the best 40.
  candidates = index.search_post_filter(query, k, [&](std::uint32_t slot) {
    return records_.live_metadata_matches(slot, [&](const JsonValue* metadata) {
      return filter->matches(metadata ? *metadata : metadata::DEFAULT_METADATA);
    });
  });
  return sparse_candidates_to_results(candidates);
}

// Fuses by rank, not by raw score, since dense distances and sparse scores have no common scale.
// Both lists are fetched 4 * k deep so that an id just below the cut in one can still rise through
// the other.
std::vector<SearchResult> VectorStore::hybrid_sparse_search(std::span<const float> dense_query,
                                                            const SparseVector& sparse_query,
                                                            std::size_t k, float alpha,
                                                            const MetadataFilter* filter) const {
  const float a = std::clamp(alpha, 0.0f, 1.0f);
  const std::size_t fetch = times_four_saturating(k);
  std::vector<SearchResult> dense;
  // A side with weight 0 is not searched at all. With alpha 1 the store therefore needs no sparse
  // index, and with alpha 0 the dense query is not used.
  if (a > 0.0f) dense = search_with_options(dense_query, fetch, filter, std::nullopt, std::nullopt);
  std::vector<SearchResult> sparse_hits;
  if (a < 1.0f) sparse_hits = sparse_search(sparse_query, fetch, filter);

  // Fused scores by id, in the order ids were first met; distance holds the
  // score until the end.
  std::vector<SearchResult> fused;
  fused.reserve(dense.size() + sparse_hits.size());
  std::unordered_map<std::string, std::size_t> position;
  position.reserve(dense.size() + sparse_hits.size());
  const auto add = [&](std::vector<SearchResult>& hits, float weight) {
    for (std::size_t r = 0; r < hits.size(); ++r) {
      // r counts from 0 and the added 1 makes the rank start at 1. With the constant at 60, the
      // second hit of a list weighted 0.5 adds 0.5 / 62.
      const float contribution = weight / (static_cast<float>(r + types::DEFAULT_RRF_K) + 1.0f);
      // fused.size() is the place a new id is about to take. The key is copied into the map, which
      // leaves the id intact for the move below; an id met again adds to its score and keeps the
      // metadata of its first hit.
      auto [it, inserted] = position.try_emplace(hits[r].id, fused.size());
      if (inserted) {
        fused.push_back(SearchResult{std::move(hits[r].id), 0.0f + contribution,
                                     std::move(hits[r].metadata)});
      } else {
        fused[it->second].distance += contribution;
      }
    }
  };
  add(dense, a);
  add(sparse_hits, 1.0f - a);
  // The best fused score must have the smallest distance, because the sort below puts small
  // distances first.
  for (SearchResult& hit : fused) hit.distance = -hit.distance;
  sort_by_distance_and_cut(fused, k, [](const SearchResult& r) { return r.distance; });
  return fused;
}

}  // namespace ruvonex::vector::store
