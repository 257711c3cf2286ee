/*
 * Builds and searches a layered neighbour graph whose vectors and links live in NodeStorage. An
 * insert stores the vector, walks down from the entry point to the new node's level, then on each
 * level from there to 0 gathers candidates, selects neighbours and links them back. Searches
 * validate the request, descend the same graph, and turn node ids into slots and comparison
 * distances into actual ones last. Inserts change the entry point, the level generator and the
 * reselection memo, while scratch lists belong to the thread.
 */
#include "src/vector/hnsw/index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "src/compression/scalar.h"
#include "src/distance/distance.h"
#include "src/vector/hnsw/layer_search.h"
#include "src/vector/hnsw/score_batches.h"
#include "src/vector/hnsw/select_diverse.h"

namespace ruvonex::vector::hnsw::index {

using detail::StandardCollector;

void validate_vector(std::span<const float> vector, std::size_t dimensions) {
  if (vector.size() != dimensions) throw HNSWError::dimension_mismatch(dimensions, vector.size());
  // A NaN compares false with everything and would break the nearest-first ordering, so bad
  // components are stopped before they reach the graph or a search.
  for (float x : vector) {
    if (!std::isfinite(x)) throw HNSWError::invalid_vector();
  }
}

namespace {

// The distances between two of the index's nodes, for the heuristic.
struct IndexPairs {
  // Held by reference: an IndexPairs is made for one selection call and must not outlive the
  // index.
  const HNSWIndex& index;
  float between(std::uint32_t a, std::uint32_t b) const { return index.distance_between_cmp(a, b); }
  HNSWIndex::DistancesFrom from(std::uint32_t a) const { return index.distances_from_cmp(a); }
  bool batched() const { return index.batched_distances(); }
  // Use only while batched() is true, because distances_cmp8 reads full-precision vectors and,
  // under cosine, a stored self dot for each node.
  void between8(std::uint32_t a, const std::uint32_t* bs, float* out) const {
    index.distances_cmp8(index.storage().vector(a), index.self_dot_of(a), bs, out);
  }
};

void validate_params(const HNSWParams& params) {
  if (auto msg = params.validate()) throw HNSWError::invalid_params(*msg);
}

void validate_sq8(std::size_t dimensions, Metric metric) {
  if (metric != Metric::L2) {
    throw HNSWError::invalid_params("SQ8 quantization only supports L2 distance function");
  }
  // Above this the integer dot product of two code lists overflows 32 bits.
  if (dimensions > compression::SQ8_MAX_DIMENSIONS) {
    // With 8-bit codes the largest dot product at this limit is 65,535 * 255 * 255 =
    // 4,261,413,375, just below 2^32 = 4,294,967,296.
    throw HNSWError::invalid_params("SQ8 quantization supports at most 65,535 dimensions");
  }
}

}  // namespace

// The level generator starts from the seed in the parameters, so equal seeds give equal level
// sequences.
HNSWIndex::HNSWIndex(NodeStorage storage, const HNSWParams& params, Metric metric)
    : storage_(std::move(storage)), params_(params), metric_(metric), rng_state_(params.seed) {}

HNSWIndex HNSWIndex::create(std::size_t dimensions, const HNSWParams& params, Metric metric,
                            bool sq8) {
  // Comes first because m and max_level go straight into the storage created below.
  validate_params(params);
  if (sq8) validate_sq8(dimensions, metric);
  NodeStorage storage = sq8 ? NodeStorage::create_sq8(dimensions, params.m, params.max_level)
                            : NodeStorage::create(dimensions, params.m, params.max_level);
  return HNSWIndex(std::move(storage), params, metric);
}

HNSWIndex HNSWIndex::new_with_sq8(std::size_t dimensions, const HNSWParams& params, Metric metric) {
  return create(dimensions, params, metric, true);
}

// Reassembles an index from existing parts without validating them, so the caller must supply
// parts that belong together. Restoring the generator state lets later inserts go on with the
// level sequence where it stopped. The reselection memo starts empty, which only means full
// selections at first.
HNSWIndex HNSWIndex::from_parts(NodeStorage storage, std::optional<std::uint32_t> entry_point,
                                const HNSWParams& params, Metric metric, std::uint64_t rng_state) {
  HNSWIndex index(std::move(storage), params, metric);
  index.entry_point_ = entry_point;
  index.rng_state_ = rng_state;
  return index;
}

std::uint8_t HNSWIndex::random_level() {
  // One step of a linear congruential generator modulo 2^64. The next line uses the high 32 bits,
  // since the low bits of such a generator repeat after short periods.
  rng_state_ = rng_state_ * 6364136223846793005ULL + 1;
  const float u = static_cast<float>(rng_state_ >> 32) * 2.3283064e-10f;
  // The multiplication above scales by about 2^-32 into 0 to 1, and the logarithm makes each
  // higher level rarer by a constant factor. For u = 0.01 and ml = 0.5, x is about 2.3 and the
  // level is 2.
  const float x = -std::log(u) * params_.ml;
  std::uint8_t level;
  // Written as a negation so that a NaN also lands on level 0. A u of 0 gives an infinite x, which
  // the next branch caps, because converting a float too large for the type is undefined.
  if (!(x > 0.0f)) {
    level = 0;
  } else if (x >= 255.0f) {
    level = 255;
  } else {
    level = static_cast<std::uint8_t>(x);
  }
  // Levels run from 0 to max_level - 1, so with max_level = 8 a drawn 255 becomes 7.
  const auto top = static_cast<std::uint8_t>(params_.max_level - 1);
  return std::min(level, top);
}

// ---- distances ------------------------------------------------------------

float HNSWIndex::distance_cmp(std::span<const float> query, std::uint32_t node) const {
  if (!storage_.is_sq8()) {
    return ruvonex::types::distance_for_comparison(metric_, query.data(), storage_.vector(node),
                                                   query.size());
  }
  // Quantized storage first tries to score the prepared query against the node's codes. When
  // either step yields nothing, the node's vector is decoded and compared in floats.
  if (auto prep = storage_.prepare_query(query)) {
    if (auto d = storage_.distance_sq8(*prep, node)) return *d;
  }
  auto v = storage_.get_dequantized(node);
  if (!v) throw HNSWError::vector_not_found(node);
  return ruvonex::types::distance_for_comparison(metric_, query.data(), v->data(), query.size());
}

float HNSWIndex::distance_between_cmp(std::uint32_t a, std::uint32_t b) const {
  if (!storage_.is_sq8()) {
    const std::vector<float>& self = storage_.self_dots();
    // With both self dots stored, cosine needs one dot product per pair instead of three. A node
    // without a stored value takes the general path below.
    if (metric_ == Metric::Cosine && a < self.size() && b < self.size()) {
      const std::size_t d = storage_.dimensions();
      return distance::cosine_from_dots(distance::dot_product(storage_.vector(a), storage_.vector(b), d),
                                        self[a], self[b]);
    }
    return ruvonex::types::distance_for_comparison(metric_, storage_.vector(a), storage_.vector(b),
                                                   storage_.dimensions());
  }
  // This doesn't recurse: for quantized storage distances_from_cmp sets decoded_, and its call
  // operator comes back here only when that is null.
  return distances_from_cmp(a)(b);
}

// Fixes one side of many comparisons, so a quantized vector is decoded once and not for each pair.
HNSWIndex::DistancesFrom HNSWIndex::distances_from_cmp(std::uint32_t a) const {
  DistancesFrom from(*this, a);
  if (!storage_.is_sq8()) return from;
  // Construction compares many pairs; the decoded vector and the prepared
  // query live in per-thread buffers instead of being allocated per pair.
  thread_local std::vector<float> va;
  thread_local compression::QueryPrep prep;
  va.resize(storage_.dimensions());
  if (!storage_.get_dequantized_into(a, va.data())) throw HNSWError::vector_not_found(a);
  // The result points into this thread's buffers. Another call on the same thread overwrites them,
  // so with quantized storage finish with one DistancesFrom before asking for the next, and don't
  // hand it to another thread.
  from.decoded_ = &va;
  // Without quantization parameters prepared_ stays unset, and the call operator decodes the other
  // vector too.
  if (const auto& params = storage_.sq8_params()) {
    params->prepare_query_into(va, prep);
    from.prepared_ = &prep;
  }
  return from;
}

float HNSWIndex::DistancesFrom::operator()(std::uint32_t b) const {
  if (decoded_ == nullptr) return index_.distance_between_cmp(a_, b);
  const NodeStorage& storage = index_.storage_;
  if (prepared_ != nullptr) {
    if (auto dist = storage.distance_sq8(*prepared_, b)) return *dist;
  }
  // A buffer apart from the one behind decoded_, which is still being read in the comparison
  // below.
  thread_local std::vector<float> vb;
  const std::size_t d = storage.dimensions();
  vb.resize(d);
  if (!storage.get_dequantized_into(b, vb.data())) throw HNSWError::vector_not_found(b);
  return ruvonex::types::distance_for_comparison(index_.metric_, decoded_->data(), vb.data(), d);
}

// The interleaved kernels give distance_between_cmp's value bit for bit only
// at full precision, and under cosine only with every node's self dot known.
bool HNSWIndex::batched_distances() const {
  if (storage_.is_sq8()) return false;
  // The self dots must cover all nodes, because the batched code indexes them without a bounds
  // check.
  return metric_ != Metric::Cosine || storage_.self_dots().size() >= storage_.len();
}

float HNSWIndex::self_dot_of(std::uint32_t node) const {
  // Only cosine uses the value, so the other metrics skip the work and pass 0.
  if (metric_ != Metric::Cosine) return 0.0f;
  const std::vector<float>& self = storage_.self_dots();
  if (node < self.size()) return self[node];
  const float* v = storage_.vector(node);
  return distance::dot_product(v, v, storage_.dimensions());
}

// `nodes` and `out` must each have room for eight entries. Call it only when batched_distances()
// holds; a_self_dot matters only under cosine.
void HNSWIndex::distances_cmp8(const float* a, float a_self_dot, const std::uint32_t* nodes,
                               float* out) const {
  const float* v[8];
  const std::size_t len = storage_.len();
  for (int j = 0; j < 8; ++j) {
    if (nodes[j] >= len) storage_.node_ptr(nodes[j]);  // throws the out-of-range error
    v[j] = storage_.vector_of_record(storage_.record(nodes[j]));
  }
  const std::size_t d = storage_.dimensions();
  if (metric_ == Metric::Cosine) {
    // `out` first holds the raw dot products, which the loop below replaces in place with
    // distances.
    distance::dot_product_x8(a, v, d, out);
    const std::vector<float>& self = storage_.self_dots();
    for (int j = 0; j < 8; ++j) out[j] = distance::cosine_from_dots(out[j], a_self_dot, self[nodes[j]]);
    return;
  }
  ruvonex::types::distance_for_comparison_x8(metric_, a, v, d, out);
}

// Scores one node by the same formula as distances_cmp8, for candidates that don't fill a group of
// eight. The same precondition on stored self dots applies under cosine.
float HNSWIndex::distance_cmp1(const float* a, float a_self_dot, std::uint32_t node) const {
  if (node >= storage_.len()) storage_.node_ptr(node);  // throws the out-of-range error
  const float* v = storage_.vector_of_record(storage_.record(node));
  const std::size_t d = storage_.dimensions();
  if (metric_ == Metric::Cosine) {
    return distance::cosine_from_dots(distance::dot_product(a, v, d), a_self_dot,
                                      storage_.self_dots()[node]);
  }
  return ruvonex::types::distance_for_comparison(metric_, a, v, d);
}

// ---- neighbour selection --------------------------------------------------

std::vector<std::uint32_t> HNSWIndex::select_neighbors_heuristic_with_distances(
    std::span<const std::pair<std::uint32_t, float>> candidates, std::size_t m) const {
  std::vector<std::uint32_t> result;
  std::vector<std::uint32_t> pruned;
  // The candidates are passed on as they come, without sorting; select_neighbors_heuristic sorts
  // its own pairs before calling here.
  detail::select_diverse(candidates, m, IndexPairs{*this}, pruned, result);
  return result;
}

std::vector<std::uint32_t> HNSWIndex::select_neighbors_heuristic(
    std::uint32_t, std::span<const std::uint32_t> candidates, std::size_t m, std::uint8_t,
    std::span<const float> query) const {
  // A list that already fits is returned unscored and in its given order. The unnamed node and
  // level parameters play no part in the choice.
  if (candidates.size() <= m) return {candidates.begin(), candidates.end()};
  ScoredNodes pairs;
  // The batched code reads storage_.dimensions() floats from a bare pointer, so a query of another
  // length must take the path that passes its size along.
  if (batched_distances() && query.size() == storage_.dimensions()) {
    const float query_self_dot =
        metric_ == Metric::Cosine ? distance::dot_product(query.data(), query.data(), query.size()) : 0.0f;
    std::vector<std::uint32_t> pruned;
    std::vector<std::uint32_t> result;
    select_batched(query.data(), query_self_dot, candidates, m, pairs, pruned, result);
    return result;
  }
  pairs.reserve(candidates.size());
  for (const std::uint32_t c : candidates) pairs.emplace_back(c, distance_cmp(query, c));
  detail::sort_nearest_first(pairs);
  return select_neighbors_heuristic_with_distances(pairs, m);
}

void HNSWIndex::score_sorted(const float* query, float query_self_dot,
                             std::span<const std::uint32_t> candidates, ScoredNodes& pairs) const {
  // Sized up front because the last callback stores each distance by its index. Old contents are
  // overwritten, which lets callers reuse the list.
  pairs.resize(candidates.size());
  const std::uint32_t* ids = candidates.data();
  detail::score_by_eight_or_singly(
      ids, candidates.size(),
      [&](const std::uint32_t* group, float* d) { distances_cmp8(query, query_self_dot, group, d); },
      [&](std::uint32_t id) { return distance_cmp1(query, query_self_dot, id); },
      [&](std::size_t i, float d) { pairs[i] = {ids[i], d}; });
  detail::sort_nearest_first(pairs);
}

// Scores the candidates against the query, then selects from the sorted pairs. The three lists
// belong to the caller so that their memory can be reused.
void HNSWIndex::select_batched(const float* query, float query_self_dot,
                               std::span<const std::uint32_t> candidates, std::size_t m,
                               ScoredNodes& pairs, std::vector<std::uint32_t>& pruned,
                               std::vector<std::uint32_t>& out) const {
  score_sorted(query, query_self_dot, candidates, pairs);
  detail::select_diverse(pairs, m, IndexPairs{*this}, pruned, out);
}

// ---- construction ---------------------------------------------------------

ScoredNodes HNSWIndex::search_layer_for_construction(std::span<const float> query,
                                                     std::span<const std::uint32_t> entry_points,
                                                     std::size_t ef, std::uint8_t level) const {
  // False only when the storage is quantized and the parameters allow quantized construction.
  const bool exact = !(storage_.is_sq8() && params_.use_quantized_construction);
  ScoredNodes out;
  // Turns the run-time metric into a type, so the search loop is instantiated for each metric and
  // needn't choose one per distance.
  types::with_marker(metric_, [&](auto marker) {
    // ef is passed both as search width and as result limit, so neighbour selection gets the whole
    // candidate list and not just the nearest few.
    detail::search_layer_mono<decltype(marker)>(storage_, query, entry_points, ef, level, ef, exact,
                                                StandardCollector{storage_}, out);
  });
  return out;
}

// Working lists of one thread's re-selections, kept from insert to insert so
// that linking a node allocates nothing once the thread has warmed up.
struct ReselectBuffers {
  std::vector<std::uint32_t> list;    // a neighbour's list plus the new node
  std::vector<std::uint32_t> chosen;  // its new contents
  std::vector<std::uint32_t> pruned;
  ScoredNodes pairs;
};

namespace {

thread_local ReselectBuffers RESELECT_BUFFERS;

// Fetched once per reconcile and passed down: in a shared library every use
// of a thread_local goes through __tls_get_addr.
[[gnu::noipa]] ReselectBuffers& thread_reselect_buffers() { return RESELECT_BUFFERS; }

// A memo keeps the number of kept neighbours in its low 16 bits and the list's fingerprint above
// them; a count of 12 is stored as 0x000C at the bottom.
constexpr std::uint64_t MEMO_COUNT_MASK = 0xFFFF;

// A fingerprint of a neighbour list's ids in order, with the count bits
// clear and the top bit set so that it is never 0.
std::uint64_t list_fingerprint(std::span<const std::uint32_t> ids) {
  // Mixing in the length makes lists of different lengths start from different states.
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ ids.size();
  for (const std::uint32_t id : ids) {
    h = (h ^ id) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  }
  h *= 0x94D049BB133111EBULL;
  h ^= h >> 29;
  // Leaves 47 bits of hash between the marker bit and the 16 count bits. A memo of 0 can therefore
  // mean that nothing is remembered.
  return (h & ~MEMO_COUNT_MASK) | (1ULL << 63);
}

// Asks for every line of the nodes' vectors: the first scoring pass of a
// re-selection reads all of them, and the heuristic then reads them again.
void prefetch_vectors(const NodeStorage& storage, std::span<const std::uint32_t> nodes) {
  const std::size_t bytes = storage.dimensions() * sizeof(float);
  for (const std::uint32_t n : nodes) {
    // A prefetch is only a hint, so an id out of range is passed over here; scoring it later
    // throws the proper error.
    if (n >= storage.len()) continue;
    const char* p = reinterpret_cast<const char*>(storage.vector_of_record(storage.record(n)));
    // Steps by 64-byte cache lines: 128 floats are 512 bytes and take 8 prefetches.
    for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
  }
}

}  // namespace

// Distances are measured from nb and not from the newly inserted node, since it is nb's list that
// must be shortened.
void HNSWIndex::score_list_of(std::uint32_t nb, ReselectBuffers& buf) const {
  const float* v = storage_.vector(nb);
  const std::size_t d = storage_.dimensions();
  const float self_dot = metric_ == Metric::Cosine ? distance::dot_product(v, v, d) : 0.0f;
  prefetch_vectors(storage_, buf.list);
  score_sorted(v, self_dot, buf.list, buf.pairs);
}

void HNSWIndex::reselect_batched(std::uint32_t nb, std::size_t m, ReselectBuffers& buf) const {
  score_list_of(nb, buf);
  detail::select_diverse(buf.pairs, m, IndexPairs{*this}, buf.pruned, buf.chosen);
}

// Reselects nb's list after one addition, reusing what the previous selection found. The memo says
// which list was chosen then and how many of its leading entries were kept, so
// select_diverse_adding can be told which candidates had already passed. A list changed since then
// no longer fits its fingerprint and gets a full selection.
void HNSWIndex::reselect_remembered(std::uint32_t nb, std::uint32_t added, std::size_t m,
                                    ReselectBuffers& buf) {
  score_list_of(nb, buf);
  // Relies on reconcile_node_neighbors having appended the new node last: without that entry, this
  // is the list as stored.
  const std::span<const std::uint32_t> before(buf.list.data(), buf.list.size() - 1);
  const std::uint64_t memo = nb < reselect_memo_.size() ? reselect_memo_[nb] : 0;
  std::size_t kept;
  // All three conditions must hold for the shortcut: a memo exists, it describes this very list,
  // and the sorted pairs pass strictly_rising.
  if (memo != 0 && (memo & ~MEMO_COUNT_MASK) == list_fingerprint(before) &&
      detail::strictly_rising(buf.pairs)) {
    // The min keeps the end of the kept part inside the list whatever count the memo holds.
    const auto known_end = before.begin() + static_cast<std::ptrdiff_t>(
                                                std::min<std::size_t>(memo & MEMO_COUNT_MASK, before.size()));
    const auto was_kept = [&](std::uint32_t id) {
      return std::find(before.begin(), known_end, id) != known_end;
    };
    kept = detail::select_diverse_adding(buf.pairs, m, IndexPairs{*this}, added, was_kept, buf.pruned,
                                         buf.chosen);
  } else {
    kept = detail::select_diverse(buf.pairs, m, IndexPairs{*this}, buf.pruned, buf.chosen);
  }
  // A larger count would spill into the fingerprint bits, so such a selection is not remembered.
  if (kept > MEMO_COUNT_MASK) return;
  // The table grows only when needed, and new entries are 0, meaning no memo yet.
  if (nb >= reselect_memo_.size()) reselect_memo_.resize(storage_.len(), 0);
  // Fingerprints the new list, which the caller is about to store for nb. The next addition will
  // match it if nothing else has changed the list.
  reselect_memo_[nb] = list_fingerprint(buf.chosen) | kept;
}

void HNSWIndex::reconcile_node_neighbors(std::uint32_t node,
                                         const std::vector<std::uint32_t>& selected,
                                         std::size_t level, bool tolerate_failed_reselection) {
  const std::size_t m = params_.m_for_level(level);
  // The new node's own list is stored first; the loop then adds the opposite link to each selected
  // neighbour.
  storage_.set_neighbors_at_level(node, level, selected);
  // At full precision the lists are chosen again in this thread's buffers;
  // the same distances in the same order give the same lists as
  // select_neighbors_heuristic.
  const bool batched = batched_distances();
  ReselectBuffers& buf = thread_reselect_buffers();
  for (std::uint32_t nb : selected) {
    std::vector<std::uint32_t>& list = buf.list;
    {
      // The ids are copied out and this view is gone before the same list is rewritten below.
      node_storage::NeighborList current = storage_.neighbors_at_level_cow(nb, level);
      // A neighbour that already links to the node is left alone, so the back link is not entered
      // twice.
      if (std::find(current.ids().begin(), current.ids().end(), node) != current.ids().end()) continue;
      list.assign(current.ids().begin(), current.ids().end());
    }
    list.push_back(node);
    std::span<const std::uint32_t> result = list;
    // With m = 32, a list growing from 31 to 32 is stored as it is, while one growing from 32 to
    // 33 must be chosen again.
    if (list.size() > m) {
      try {
        // There is one memo per node, not per level, so only level 0 may use it; upper-level lists
        // would overwrite each other's entries.
        if (batched && level == 0) {
          reselect_remembered(nb, node, m, buf);
          result = buf.chosen;
        } else if (batched) {
          reselect_batched(nb, m, buf);
          result = buf.chosen;
        } else {
          // Declared outside the branch because v may view it and is still read by the selection
          // call below.
          std::optional<std::vector<float>> decoded;
          std::span<const float> v;
          if (storage_.is_sq8()) {
            decoded = storage_.get_dequantized(nb);
            if (!decoded) throw HNSWError::vector_not_found(nb);
            v = *decoded;
          } else {
            v = {storage_.vector(nb), storage_.dimensions()};
          }
          buf.chosen = select_neighbors_heuristic(nb, list, m, static_cast<std::uint8_t>(level), v);
          // The span is taken after the assignment, since assigning may replace the memory behind
          // buf.chosen.
          result = buf.chosen;
        }
      } catch (const HNSWError&) {
        // When tolerance is off, as for insert, the error goes on to the caller.
        if (!tolerate_failed_reselection) throw;
        // Writing the over-long list would break the node's capacity; the
        // neighbour keeps its list and the new node keeps its own link.
        continue;
      }
    }
    // The level 0 setter takes the span directly, while the upper-level one is given a new vector.
    if (level == 0) {
      storage_.set_neighbors(nb, result);
    } else {
      storage_.set_neighbors_at_level(nb, level, {result.begin(), result.end()});
    }
  }
}

// Connects a stored node to the graph, starting from `entry`. With the entry on level 3 and the
// node on level 1, levels 3 and 2 are only crossed to get closer, and links are made on levels 1
// and 0.
void HNSWIndex::link_node(std::uint32_t node, std::uint8_t level, std::span<const float> q,
                          std::uint32_t entry, bool tolerate_failed_reselection) {
  const std::uint8_t entry_level = storage_.level(entry);
  std::vector<std::uint32_t> entry_list{entry};
  for (int lc = entry_level; lc > level; --lc) {
    // A width of 1 keeps just the nearest node found as the start for the level below.
    ScoredNodes w = search_layer_for_construction(q, entry_list, 1, static_cast<std::uint8_t>(lc));
    entry_list.clear();
    for (const auto& p : w) entry_list.push_back(p.first);
  }
  // The counter is an int because an unsigned one would wrap after level 0 and never end the loop.
  for (int lc = level; lc >= 0; --lc) {
    ScoredNodes w = search_layer_for_construction(q, entry_list, params_.ef_construction,
                                                  static_cast<std::uint8_t>(lc));
    const auto selected =
        select_neighbors_heuristic_with_distances(w, params_.m_for_level(static_cast<std::size_t>(lc)));
    reconcile_node_neighbors(node, selected, static_cast<std::size_t>(lc), tolerate_failed_reselection);
    // The next level starts from all candidates found and not only the selected neighbours, which
    // gives its search more starting points.
    entry_list.clear();
    for (const auto& p : w) entry_list.push_back(p.first);
  }
}

// Stores the vector and gives the node its level, but makes no links; link_node does that later.
// It expects a vector that insert has already validated.
std::pair<std::uint32_t, std::uint8_t> HNSWIndex::store_new_node(std::span<const float> vector) {
  const std::uint32_t node = storage_.allocate_node();
  const std::uint8_t level = random_level();
  try {
    storage_.set_vector(node, vector);
  } catch (const node_storage::NodeStorageError& e) {
    // Give the node back so that node ids stay in step with their owners'
    // tables; the generator stays advanced.
    storage_.pop_unlinked_node(node);
    throw HNSWError::storage(e.what());
  }
  // The slot equals the node id until remap_slots assigns another.
  storage_.set_slot(node, node);
  storage_.set_level(node, level);
  // Must happen before linking, which writes the node's lists on these levels. A node on level 0
  // needs no such room.
  if (level > 0) storage_.allocate_upper_levels(node, level);
  return {node, level};
}

// Changes the entry point, the generator and the memo without taking a lock, so inserts into one
// index must not overlap with each other or with searches.
std::uint32_t HNSWIndex::insert(std::span<const float> vector) {
  // Runs before anything is allocated, so a rejected vector leaves the index and its generator
  // unchanged.
  validate_vector(vector, storage_.dimensions());
  const auto [node, level] = store_new_node(vector);
  // The first node has nothing to link to and simply becomes the entry point.
  if (!entry_point_) {
    entry_point_ = node;
    return node;
  }
  const std::uint32_t ep = *entry_point_;
  const std::uint8_t ep_level = storage_.level(ep);
  link_node(node, level, vector, ep, false);
  // Moved only after linking has succeeded, and only for a strictly higher level, so a tie keeps
  // the old entry. This keeps the entry on the highest level reached, where descents begin.
  if (level > ep_level) entry_point_ = node;
  return node;
}

void HNSWIndex::remap_slots(std::span<const std::uint32_t> mapping) {
  // Checked before the loop so that a mapping that is too long changes nothing. A shorter one is
  // allowed, and the nodes past its end keep their slots.
  if (mapping.size() > storage_.len()) {
    throw HNSWError::internal("slot mapping longer than the node count");
  }
  for (std::size_t i = 0; i < mapping.size(); ++i) {
    storage_.set_slot(static_cast<std::uint32_t>(i), mapping[i]);
  }
}

std::vector<std::uint32_t> HNSWIndex::optimize_cache_locality() {
  if (!entry_point_) throw HNSWError::empty_index();
  // Renumbers the nodes. The mapping is indexed by old id and gives the new one, and callers need
  // it to translate the node ids they hold.
  auto mapping = storage_.reorder_bfs(*entry_point_);
  // Memos are filed under old node ids and fingerprint lists of old ids, so none of them applies
  // after the renumbering.
  reselect_memo_.clear();
  entry_point_ = mapping[*entry_point_];
  return mapping;
}

// ---- search ---------------------------------------------------------------

SearchValidation HNSWIndex::validate_search_params(std::span<const float> query, std::size_t k,
                                                   std::size_t ef) const {
  // The request is checked before emptiness, so a bad one throws even on an empty index.
  if (k == 0) throw HNSWError::invalid_search_params(0, ef);
  if (ef < k) throw HNSWError::invalid_search_params(k, ef);
  validate_vector(query, storage_.dimensions());
  if (metric_ == Metric::Cosine &&
      distance::dot_product(query.data(), query.data(), query.size()) == 0.0f) {
    throw HNSWError::invalid_params("Cosine query vector must have non-zero norm");
  }
  return (!storage_.is_empty() && entry_point_) ? SearchValidation::Continue : SearchValidation::Empty;
}

ScoredNodes HNSWIndex::search_layer(std::span<const float> query,
                                    std::span<const std::uint32_t> entry_points, std::size_t ef,
                                    std::uint8_t level, std::size_t result_limit) const {
  ScoredNodes out;
  types::with_marker(metric_, [&](auto marker) {
    detail::search_layer_mono<decltype(marker)>(storage_, query, entry_points, ef, level,
                                                result_limit, false, StandardCollector{storage_}, out);
  });
  return out;
}

// Differs from search_layer only in passing true for the flag that construction calls `exact`.
ScoredNodes HNSWIndex::search_layer_full_precision(std::span<const float> query,
                                                   std::span<const std::uint32_t> entry_points,
                                                   std::size_t ef, std::uint8_t level,
                                                   std::size_t result_limit) const {
  ScoredNodes out;
  types::with_marker(metric_, [&](auto marker) {
    detail::search_layer_mono<decltype(marker)>(storage_, query, entry_points, ef, level,
                                                result_limit, true, StandardCollector{storage_}, out);
  });
  return out;
}

// Keeps the order of the hits and cuts them to k; 7 hits with k = 10 give 7 results. Converting
// here means that only returned hits pay for it.
std::vector<SearchResult> HNSWIndex::to_results(const ScoredNodes& hits, std::size_t k) const {
  std::vector<SearchResult> results;
  const std::size_t n = std::min(k, hits.size());
  results.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    results.push_back({storage_.slot(hits[i].first),
                       ruvonex::types::comparison_to_actual(metric_, hits[i].second)});
  }
  return results;
}

std::vector<SearchResult> HNSWIndex::search(std::span<const float> query, std::size_t k,
                                            std::size_t ef) const {
  if (validate_search_params(query, k, ef) == SearchValidation::Empty) return {};
  // Validation returned Empty if there was no entry point, so the optional holds a value here.
  const std::uint32_t ep = *entry_point_;
  const std::uint8_t top = storage_.level(ep);
  ScoredNodes w;
  types::with_marker(metric_, [&](auto marker) {
    // Validation has already ensured ef >= k, so max(k, ef) equals ef on this path.
    detail::search_descent<decltype(marker)>(storage_, query, ep, top, std::max(k, ef), k, w);
  });
  return to_results(w, k);
}

}  // namespace ruvonex::vector::hnsw::index
