// Multi-vector records of VectorStore: the insert of a token set and the
// three search strategies (encoded only, exact MaxSim, encoded with MaxSim
// re-ranking).
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "src/distance/distance.h"
#include "src/vector/muvera/maxsim.h"
#include "src/vector/muvera/pooling.h"
#include "src/vector/store/result_order.h"
#include "src/vector/store/vector_store.h"

namespace ruvonex::vector::store {

using muvera::TokenView;
using types::JsonValue;

namespace {

// Thrown by the internal insert and search functions when there is no encoder; store() and
// query_with_options() test for it earlier, with wording that tells the caller which call to use
// instead.
constexpr const char* NOT_MULTI_VECTOR =
    "Store not configured for multi-vector. Use VectorStore::multi_vector()";
// The storage is an optional guarded by multivec_.lock, so each user takes the lock before testing
// it and throws this when it is empty.
constexpr const char* STORAGE_MISSING = "MultiVecStorage not initialized";

// Clamps to the largest size_t where the plain product would wrap. The division tests for overflow
// without causing it, and a != 0 guards the division. With 64-bit sizes, a = 2^40 and b = 2^30
// would wrap to 0; here b exceeds max / a = 2^24 − 1, so the maximum is returned.
std::size_t saturating_product(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) {
    return std::numeric_limits<std::size_t>::max();
  }
  return a * b;
}

// Refuses a token with a NaN or infinite component, or one whose squared
// norm overflows 32-bit floats (its MaxSim scores would be infinite or
// NaN); `what` names the tokens in the message.
void check_token_values(std::span<const TokenView> tokens, const char* what) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const TokenView token = tokens[i];
    // An empty token passes this test, so the callers compare dimensions before they call this
    // function.
    const bool finite = std::all_of(token.begin(), token.end(), [](float x) { return std::isfinite(x); });
    if (!finite) {
      throw StoreError(std::string(what) + " " + std::to_string(i) +
                       " contains invalid values (NaN or Infinity)");
    }
    // Finite components are not enough: a single component of 2e19 squares to 4e38, above the
    // float maximum of about 3.4e38.
    if (!std::isfinite(distance::norm_squared(token.data(), token.size()))) {
      throw StoreError(std::string(what) + " " + std::to_string(i) +
                       " components too large: the squared norm exceeds the float32 range");
    }
  }
}

// Lengths are checked for the whole query before any value is read, so a wrong dimension is
// reported ahead of a NaN in an earlier token.
void check_query_tokens(std::span<const TokenView> tokens, std::size_t dim) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].size() != dim) {
      throw StoreError("Query token " + std::to_string(i) + " has dimension " +
                       std::to_string(tokens[i].size()) + " but expected " + std::to_string(dim));
    }
  }
  check_token_values(tokens, "Query token");
}

// Built in two places: before the insert, with the storage's length as the second number, and
// after it, with the entry number that add() returned.
std::string slot_mismatch(std::uint64_t record_slot, std::uint64_t storage_slot) {
  return "Internal error: slot mismatch RecordStore=" + std::to_string(record_slot) +
         " MultiVecStorage=" + std::to_string(storage_slot) +
         ". This indicates a bug - please report it.";
}

}  // namespace

// ---- insert -------------------------------------------------------------------

void VectorStore::store(std::string_view id, const std::vector<std::vector<float>>& tokens,
                        JsonValue metadata) {
  const ChangeNote change = note_change();
  if (!muvera_encoder_) {
    throw StoreError(
        "Cannot store token embeddings in regular store. Pass a single vector instead, or "
        "create a multi-vector store with VectorStore::multi_vector().");
  }
  const std::vector<TokenView> views = muvera::token_views(tokens);
  store_multi_internal(id, views, std::move(metadata));
}

// Validates, pools and encodes the tokens first, then writes the record and last its token entry.
// The searches find a record's tokens by its slot number alone, so the entry number must equal the
// slot.
void VectorStore::store_multi_internal(std::string_view id, std::span<const TokenView> tokens,
                                       JsonValue metadata) {
  const ChangeNote change = note_change();
  if (!muvera_encoder_) throw StoreError(NOT_MULTI_VECTOR);
  if (tokens.empty()) throw StoreError("Cannot store empty token set");
  muvera::check_token_dimensions(tokens, muvera_encoder_->token_dimension());
  check_token_values(tokens, "Token");

  const muvera::MultiVectorConfig& config = muvera_encoder_->config();
  // Declared outside the branch because pooled only views these vectors and is still read when the
  // tokens are added to the storage.
  std::vector<std::vector<float>> pooled_tokens;
  std::vector<TokenView> pooled;
  if (config.pool_factor) {
    pooled_tokens = muvera::pooling::pool_tokens(tokens, *config.pool_factor);
    pooled = muvera::token_views(pooled_tokens);
  } else {
    pooled.assign(tokens.begin(), tokens.end());
  }
  // The limit applies to what is stored, after pooling: 300 tokens pooled down to 100 pass a
  // max_tokens of 100.
  if (config.max_tokens && pooled.size() > *config.max_tokens) {
    throw StoreError("Token count " + std::to_string(pooled.size()) + " exceeds max_tokens " +
                     std::to_string(*config.max_tokens));
  }

  // Everything that could refuse the item after the record is written is
  // checked first, so a refused item leaves neither a record without tokens
  // nor tokens without a record. The record will take the next slot; slots
  // that records took without tokens (plain inserts, sparse-only records,
  // merged records) get empty entries so that entry and slot stay equal.
  const std::uint32_t record_slot = records_.slot_count();
  {
    // Shared is enough, since this block only reads; the lock is released again before the
    // encoding is computed.
    std::shared_lock lock(multivec_.lock);
    if (!multivec_.storage) throw StoreError(STORAGE_MISSING);
    // A shorter storage is fine, as the gap is padded below; a longer one already has an entry at
    // the slot the record would take. With 7 slots, a length of 5 passes and 8 throws.
    if (multivec_.storage->len() > record_slot) {
      throw StoreError(slot_mismatch(record_slot, multivec_.storage->len()));
    }
    multivec_.storage->check_add(pooled);
  }
  // Encodes the pooled tokens, the same ones that are stored, so the encoded search and MaxSim
  // judge the same set. It is done before write_lock_ is taken, so the lock is not held during the
  // encoding.
  std::vector<float> encoding = muvera_encoder_->encode_document(pooled);
  std::shared_lock write(write_lock_);
  // As set(): with a text index the record's document follows its metadata.
  const std::uint32_t slot = insert_following_text(id, std::move(encoding), std::move(metadata));
  {
    // Exclusive, because entries are added. With 5 entries and slot 7, the loop adds empty entries
    // 5 and 6, and the tokens then land in entry 7.
    std::unique_lock lock(multivec_.lock);
    while (multivec_.storage->len() < slot) multivec_.storage->add({});
    const std::uint32_t storage_slot = multivec_.storage->add(pooled);
    if (storage_slot != slot) throw StoreError(slot_mismatch(slot, storage_slot));
  }
  // Last, so that a checkpoint it runs saves the tokens too.
  checkpoint_if_wal_full(write);
}

// ---- search -------------------------------------------------------------------

std::vector<SearchResult> VectorStore::query_with_options(std::span<const TokenView> tokens,
                                                          std::size_t k,
                                                          const input::SearchOptions& options) const {
  if (!muvera_encoder_) {
    throw StoreError(
        "Cannot query regular store with token embeddings. Pass a single query vector instead.");
  }
  return search_multi_internal(tokens, k, options);
}

// Chooses the strategy. Without re-ranking the encodings alone decide; otherwise a store of 1 to
// MULTI_VECTOR_EXACT_SEARCH_LIMIT live records is scored in full, and the candidate factor is
// ignored there. Larger stores, and one with no live record, take the re-ranking path. Unsupported
// options are refused rather than silently ignored.
std::vector<SearchResult> VectorStore::search_multi_internal(
    std::span<const TokenView> tokens, std::size_t k, const input::SearchOptions& options) const {
  if (tokens.empty()) throw StoreError("Cannot search with empty query tokens");
  if (options.filter) {
    throw StoreError("Metadata filters are not yet supported for multi-vector search");
  }
  if (options.max_distance) {
    throw StoreError("max_distance is not yet supported for multi-vector search");
  }
  if (!muvera_encoder_) throw StoreError(NOT_MULTI_VECTOR);
  // search_multi_bruteforce does not check the query itself and relies on this call.
  check_query_tokens(tokens, muvera_encoder_->token_dimension());
  if (options.rerank.mode == input::Rerank::Mode::Off) return search_multi_approx(tokens, k);
  const std::uint32_t live = records_.len();
  if (live >= 1 && live <= MULTI_VECTOR_EXACT_SEARCH_LIMIT) {
    return search_multi_bruteforce(tokens, k);
  }
  return search_multi_rerank(tokens, k, options.rerank.candidate_factor());
}

// Ranks by the encodings only and reads no token storage, so records stored without tokens can be
// hits too. The distances are those of the encoding search and are not comparable with the negated
// MaxSim scores of the other two strategies.
std::vector<SearchResult> VectorStore::search_multi_approx(std::span<const TokenView> tokens,
                                                           std::size_t k) const {
  if (!muvera_encoder_) throw StoreError(NOT_MULTI_VECTOR);
  check_query_tokens(tokens, muvera_encoder_->token_dimension());
  const std::vector<float> query = muvera_encoder_->encode_query(tokens);
  // The search width is the largest of the configured one, a sixteenth of the encoding's
  // dimension, and k. With 100, 10240 and 10 it is 640.
  const std::size_t ef = std::max({ef_search(), muvera_encoder_->fde_dimension() / 16, k});
  const std::vector<SlotHit> hits = knn_search_ef(query, k, ef);
  std::vector<SearchResult> results;
  results.reserve(hits.size());
  for (const auto& [slot, distance] : hits) {
    const auto s = static_cast<std::uint32_t>(slot);
    // A hit dropped here is not replaced, so fewer than k results may come back.
    if (!records_.is_live(s)) continue;
    auto fields = records_.get_result_fields_by_slot(s);
    if (!fields) {
      // A hit without readable fields keeps its place under a placeholder id: slot 12 becomes
      // "__slot_12".
      results.push_back(SearchResult{"__slot_" + std::to_string(s), distance, JsonValue()});
      continue;
    }
    results.push_back(SearchResult{std::move(fields->first), distance,
                                   fields->second ? std::move(*fields->second) : JsonValue()});
  }
  return results;
}

std::vector<SearchResult> VectorStore::search_multi_bruteforce(std::span<const TokenView> tokens,
                                                               std::size_t k) const {
  // Held until the function returns, because the documents are views of tokens in the storage.
  std::shared_lock lock(multivec_.lock);
  if (!multivec_.storage) throw StoreError(STORAGE_MISSING);
  // slots[i], documents[i] and scores[i] belong together; a slot for which get_tokens returns
  // nothing enters none of them.
  std::vector<std::uint32_t> slots;
  std::vector<std::vector<TokenView>> documents;
  records_.for_each_live([&](std::uint32_t slot, const RecordView&) {
    if (auto document = multivec_.storage->get_tokens(slot)) {
      slots.push_back(slot);
      documents.push_back(std::move(*document));
    }
  });
  if (documents.empty()) return {};
  const std::vector<float> scores = muvera::maxsim_batch_par(tokens, documents);

  struct Scored {
    // Index into slots, kept because sorting separates a score from its place in the batch.
    std::uint32_t position;
    float score;
  };
  std::vector<Scored> scored(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i) {
    scored[i] = {static_cast<std::uint32_t>(i), scores[i]};
  }
  // Highest score first in the total order, ties in slot order.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    return total_order_less(b.score, a.score);
  });
  if (scored.size() > k) scored.resize(k);

  std::vector<SearchResult> results;
  results.reserve(scored.size());
  for (const Scored& s : scored) {
    auto fields = records_.get_result_fields_by_slot(slots[s.position]);
    // Unlike the encoded search, this one skips a record whose fields cannot be read; the list has
    // already been cut to k, so it gets shorter.
    if (!fields) continue;
    // A higher MaxSim is better while a smaller distance is nearer, hence the sign: a score of
    // 12.5 is returned as −12.5.
    results.push_back(SearchResult{std::move(fields->first), -s.score,
                                   fields->second ? std::move(*fields->second) : JsonValue()});
  }
  return results;
}

// Takes k × factor candidates from the encoding search, scores them by exact MaxSim and keeps the
// best k. A record the encodings did not bring among the candidates cannot appear, however high
// its MaxSim would be.
std::vector<SearchResult> VectorStore::search_multi_rerank(std::span<const TokenView> tokens,
                                                           std::size_t k,
                                                           std::size_t factor) const {
  if (!muvera_encoder_) throw StoreError(NOT_MULTI_VECTOR);
  std::shared_lock lock(multivec_.lock);
  if (!multivec_.storage) throw StoreError(STORAGE_MISSING);
  check_query_tokens(tokens, muvera_encoder_->token_dimension());
  const std::vector<float> query = muvera_encoder_->encode_query(tokens);
  // More candidates than slots changes nothing but the memory a search
  // would reserve for them.
  std::size_t wanted = saturating_product(k, factor);
  // With k = 10 and factor 20, 200 candidates are wanted, but only 150 in a table of 150 slots.
  // The inner max keeps the bound at 1 for an empty table, and a product of 0 stays 0.
  if (wanted > 0) wanted = std::min<std::size_t>(wanted, std::max(records_.slot_count(), 1u));
  // The width follows the number of candidates, not k, since the search has to deliver all of
  // them.
  const std::size_t ef =
      std::max({ef_search(), muvera_encoder_->fde_dimension() / 16, wanted});
  const std::vector<SlotHit> hits = knn_search_ef(query, wanted, ef);

  struct Candidate {
    std::string id;
    JsonValue metadata;
    float score;
  };
  std::vector<Candidate> candidates;
  std::vector<std::vector<TokenView>> documents;
  candidates.reserve(hits.size());
  documents.reserve(hits.size());
  for (const auto& [slot, distance] : hits) {
    const auto s = static_cast<std::uint32_t>(slot);
    if (!records_.is_live(s)) continue;
    std::optional<std::vector<TokenView>> document = multivec_.storage->get_tokens(s);
    // Without tokens there is nothing to score, so such a record is left out here although the
    // encoded search could return it.
    if (!document) continue;
    auto fields = records_.get_result_fields_by_slot(s);
    if (fields) {
      candidates.push_back(Candidate{std::move(fields->first),
                                     fields->second ? std::move(*fields->second) : JsonValue(),
                                     0.0f});
    } else {
      candidates.push_back(Candidate{"__slot_" + std::to_string(s), JsonValue(), 0.0f});
    }
    // Reached only when a candidate was pushed too, so candidates[i] and documents[i] stay paired
    // and scores can be assigned by index.
    documents.push_back(std::move(*document));
  }
  const std::vector<float> scores = muvera::maxsim_batch(tokens, documents);
  for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i].score = scores[i];
  // Highest score first, ties in candidate order; a NaN score does not
  // compare, and is placed after every number so that the order stays a
  // strict weak one.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Two NaN scores count as equal and keep their order; NaN, 3, 5 sorts to 5, 3, NaN.
    if (std::isnan(b.score)) return !std::isnan(a.score);
    return a.score > b.score;
  });
  if (candidates.size() > k) candidates.resize(k);

  std::vector<SearchResult> results;
  results.reserve(candidates.size());
  for (Candidate& c : candidates) {
    results.push_back(SearchResult{std::move(c.id), -c.score, std::move(c.metadata)});
  }
  return results;
}

}  // namespace ruvonex::vector::store
