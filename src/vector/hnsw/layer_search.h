// The layer search: a best-first search over one level of a graph with a
// frontier heap, a bounded heap of accepted candidates and a visited set, on
// a workset the caller lends. Generic over the distance source (a query
// against a NodeStorage here, against the parallel builder's borrowed vectors
// there) and over the collector that decides which neighbours of an expanded
// node are looked at (all of them, the filtered two-hop expansion, or the
// ready nodes of a build), so the hot loop has no virtual call. Internal to
// the HNSW layer.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "src/distance/block16.h"
#include "src/distance/distance.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/query_buffers.h"
#include "src/vector/hnsw/score_batches.h"

namespace ruvonex::vector::hnsw::index::detail {

using query_buffers::SearchWorkset;
using query_buffers::VisitedBits;
using query_buffers::VisitedList;
using types::Candidate;

// Per-query distance state.
template <class D>
struct DistanceContext {
  const float* query;
  std::size_t dim;
  bool has_query_norm_sq = false;
  float query_norm_sq = 0.0f;  // L2 query mode only
  float query_norm = 0.0f;     // Cosine only
  bool allow_l2_decomposition;
  const compression::QueryPrep* sq8_prep;
  const NodeStorage& storage;
  float* scratch;  // dim floats for a decoded vector
  std::size_t vector_bytes;

  DistanceContext(std::span<const float> q, bool exact, const compression::QueryPrep* prep,
                  const NodeStorage& st, float* scratch_buf)
      : query(q.data()),
        dim(q.size()),
        allow_l2_decomposition(!exact),
        sq8_prep(prep),
        storage(st),
        scratch(scratch_buf),
        vector_bytes(st.is_sq8() ? st.dimensions() : st.dimensions() * sizeof(float)) {
    if constexpr (D::metric == Metric::L2) {
      if (!exact) {
        query_norm_sq = distance::dot_product(query, query, dim);
        has_query_norm_sq = true;
      }
    } else if constexpr (D::metric == Metric::Cosine) {
      query_norm = std::sqrt(distance::dot_product(query, query, dim));
    }
  }

  float compute(std::uint32_t n) const {
    if constexpr (D::metric == Metric::L2) {
      if (allow_l2_decomposition && !storage.is_sq8() && has_query_norm_sq &&
          n < storage.norms().size()) {
        const float nv = storage.norms()[n];
        const float p = distance::dot_product(query, storage.vector_of_record(storage.record(n)), dim);
        return (nv + query_norm_sq) - (p + p);
      }
    }
    if (sq8_prep != nullptr) {
      if (auto d = storage.distance_sq8(*sq8_prep, n)) return *d;
    }
    const float* v;
    if (storage.is_sq8()) {
      if (!storage.get_dequantized_into(n, scratch)) throw HNSWError::vector_not_found(n);
      v = scratch;
    } else {
      v = storage.vector_of_record(storage.record(n));
    }
    if constexpr (D::metric == Metric::Cosine) {
      if (n < storage.self_dots().size()) {
        return distance::cosine_precomputed_from_dots(distance::dot_product(query, v, dim), query_norm,
                                                      storage.self_dots()[n]);
      }
      return distance::cosine_distance_precomputed(query, v, dim, query_norm);
    } else {
      return D::distance(query, v, dim);
    }
  }

  std::size_t node_count() const { return storage.len(); }

  // Whether the distances of a whole neighbour list come from SQ8 codes.
  bool sq8_batch() const { return sq8_prep != nullptr; }
  // The SQ8 distance of n, or NaN where n has none. Requires sq8_batch().
  float sq8_distance(std::uint32_t n) const {
    return n < storage.len() ? storage.distance_sq8(*sq8_prep, n).value_or(NAN) : NAN;
  }

  // Whether compute8 applies: full-precision storage without an SQ8 query.
  bool batched() const { return !storage.is_sq8() && sq8_prep == nullptr; }

  // out[j] = compute(ids[j]) for eight nodes, bit for bit, with the eight
  // kernels side by side. Requires batched().
  void compute8(const std::uint32_t* ids, float* out) const { compute_group<8>(ids, out); }
  // The same for sixteen nodes through the sixteen-pair kernels, which pay
  // off where distance::sixteen_pairs_native() holds.
  void compute16(const std::uint32_t* ids, float* out) const { compute_group<16>(ids, out); }

  template <int G>
  static void dot_group(const float* q, const float* const* v, std::size_t n, float* out) {
    if constexpr (G == 16) {
      distance::dot_product_x16(q, v, n, out);
    } else {
      distance::dot_product_x8(q, v, n, out);
    }
  }

  template <int G>
  void compute_group(const std::uint32_t* ids, float* out) const {
    static_assert(G == 8 || G == 16);
    const float* v[G];
    bool all_kept = true;  // every node has its norm (L2) or self dot (cosine)
    for (int j = 0; j < G; ++j) v[j] = storage.vector_of_record(storage.record(ids[j]));
    if constexpr (D::metric == Metric::L2) {
      const std::size_t have = storage.norms().size();
      for (int j = 0; j < G; ++j) all_kept &= ids[j] < have;
      if (allow_l2_decomposition && has_query_norm_sq && all_kept) {
        float p[G];
        dot_group<G>(query, v, dim, p);
        const float* norms = storage.norms().data();
        for (int j = 0; j < G; ++j) out[j] = (norms[ids[j]] + query_norm_sq) - (p[j] + p[j]);
        return;
      }
      if (!allow_l2_decomposition) {
        if constexpr (G == 16) {
          distance::l2_distance_squared_x16(query, v, dim, out);
        } else {
          distance::l2_distance_squared_x8(query, v, dim, out);
        }
        return;
      }
    } else if constexpr (D::metric == Metric::Cosine) {
      const std::size_t have = storage.self_dots().size();
      for (int j = 0; j < G; ++j) all_kept &= ids[j] < have;
      if (all_kept) {
        float p[G];
        dot_group<G>(query, v, dim, p);
        cosines_from_dots<G>(p, ids, out);
        return;
      }
    } else {
      dot_group<G>(query, v, dim, out);
      for (int j = 0; j < G; ++j) out[j] = -out[j];
      return;
    }
    for (int j = 0; j < G; ++j) out[j] = compute(ids[j]);
  }

  // out[j] = cosine_precomputed_from_dots(p[j], query_norm, self dot of
  // ids[j]), several lanes at a time.
  template <int G>
  void cosines_from_dots(const float* p, const std::uint32_t* ids, float* out) const {
    const float* self_dots = storage.self_dots().data();
    float b[G];
    for (int j = 0; j < G; ++j) b[j] = self_dots[ids[j]];
    distance::cosines_precomputed_from_dots(p, query_norm, b, G, out);
  }

  void prefetch(std::uint32_t n) const {
    if (n >= storage.len()) return;
    // Every cache line of the vector: the kernels read all of it at once,
    // and a line asked for late stalls the whole group.
    const std::byte* first = storage.record(n) + storage.vector_offset();
    const auto* line = reinterpret_cast<const std::byte*>(reinterpret_cast<std::uintptr_t>(first) &
                                                          ~std::uintptr_t{63});
    for (const std::byte* end = first + vector_bytes; line < end; line += 64) __builtin_prefetch(line);
    if constexpr (D::metric == Metric::L2) {
      if (n < storage.norms().size()) __builtin_prefetch(storage.norms().data() + n);
    } else if constexpr (D::metric == Metric::Cosine) {
      if (n < storage.self_dots().size()) __builtin_prefetch(storage.self_dots().data() + n);
    }
  }
};

// Every unvisited neighbour of the expanded node, in stored order.
struct StandardCollector {
  const NodeStorage& storage;

  void prepare_entry_points(std::span<const std::uint32_t> entry_points, std::uint8_t,
                            VisitedBits& visited, std::vector<std::uint32_t>& out) const {
    out.clear();
    for (std::uint32_t e : entry_points) {
      if (e >= storage.len()) throw HNSWError::node_not_found(e);
      if (visited.try_insert(e)) out.push_back(e);
    }
  }

  // Asks for the level-0 list of a node that is likely expanded next, so
  // that it is in cache when the current expansion is done.
  void prefetch_list(std::uint32_t node, std::uint8_t level) const {
    if (level != 0 || node >= storage.len()) return;
    const std::byte* rec = storage.record(node);
    // The count and every id of a full list: 4 + 4 · max_neighbors bytes.
    const std::byte* end = rec + NodeStorage::NEIGHBORS_OFFSET + 4 * storage.max_neighbors();
    for (const std::byte* line = rec; line < end; line += 64) __builtin_prefetch(line);
  }

  // Returns the neighbour list to walk; the search loop skips visited ids.
  std::span<const std::uint32_t> collect(std::uint32_t node, std::uint8_t level, const VisitedBits&,
                                         SearchWorkset& ws) const {
    if (level == 0) return storage.neighbors_of_record(storage.record(node));
    // The storage outlives the search; a list read out of place lands in the
    // workset, whose entry points were consumed before the first expansion.
    return storage.neighbors_at_level_into(node, level, ws.neighbors);
  }
};

// The search loop. A distance source offers node_count(), compute(n),
// batched() with compute8(ids, out) bit for bit equal to eight compute calls,
// and prefetch(n); a source over SQ8 codes also offers sq8_batch() and
// sq8_distance(n). A collector offers prepare_entry_points, which marks what it
// outputs as visited, and collect, which returns the neighbours of an expanded
// node to look at (it may mark those it passes over; the loop marks the ones
// it scores); it may offer prefetch_list(node, level), called with the node
// the loop will probably expand next. `out` receives the `result_limit`
// nearest (node id, distance) pairs in Candidate order. The workset is the
// caller's, one per thread, and is reused from search to search.
template <class Source, class Collector>
void search_layer_loop(const Source& src, const Collector& collector, SearchWorkset& ws,
                       std::span<const std::uint32_t> entry_points, std::size_t ef,
                       std::uint8_t level, std::size_t result_limit, ScoredNodes& out) {
  const std::size_t node_count = src.node_count();
  ws.visited_bits.clear();
  ws.visited_bits.reserve_ids(node_count);
  ws.frontier.clear();
  ws.accepted.clear();
  ws.finalized.clear();

  collector.prepare_entry_points(entry_points, level, ws.visited_bits, ws.neighbors);
  for (std::uint32_t e : ws.neighbors) {
    const Candidate c{src.compute(e), e};
    ws.frontier.push(c);
    ws.accepted.push(c);
  }
  out.clear();
  if (ws.frontier.empty()) return;

  // Inlined by force: the compiler otherwise calls it once per scored node.
  auto consider = [&](float d, std::uint32_t n) __attribute__((always_inline)) {
    if (ws.accepted.empty() || types::dist_less(d, ws.accepted.top().distance) ||
        ws.accepted.size() < ef) {
      ws.frontier.push({d, n});
      ws.accepted.push({d, n});
      if (ws.accepted.size() > ef) ws.accepted.pop();
    }
  };

  const bool sixteen = distance::sixteen_pairs_native();
  while (!ws.frontier.empty()) {
    const Candidate c = ws.frontier.pop();
    if (!ws.accepted.empty() && types::dist_less(ws.accepted.top().distance, c.distance)) break;
    if constexpr (requires { collector.prefetch_list(std::uint32_t{0}, level); }) {
      if (!ws.frontier.empty()) collector.prefetch_list(ws.frontier.top().node_id, level);
    }
    const std::span<const std::uint32_t> ids = collector.collect(c.node_id, level, ws.visited_bits, ws);
    if (ids.empty()) continue;
    if constexpr (requires { src.sq8_distance(std::uint32_t{0}); }) {
      if (src.sq8_batch()) {
        if (ws.batch_distances.size() < ids.size()) ws.batch_distances.resize(ids.size(), 0.0f);
        // A neighbour without an SQ8 distance falls back to its decoded vector
        // rather than a stale value from an earlier batch.
        for (std::size_t i = 0; i < ids.size(); ++i) ws.batch_distances[i] = src.sq8_distance(ids[i]);
        for (std::size_t i = 0; i < ids.size(); ++i) {
          const std::uint32_t n = ids[i];
          if (n >= node_count) throw HNSWError::node_not_found(n);
          if (!ws.visited_bits.try_insert(n)) continue;
          float d = ws.batch_distances[i];
          if (std::isnan(d)) d = src.compute(n);
          consider(d, n);
        }
        continue;
      }
    }
    if (src.batched()) {
      // Mark the neighbours and keep the unvisited ones in list order, then
      // ask for their vectors and score them in groups. The buffer only
      // grows, so the gathering tests no capacity per id.
      if (ws.fresh.size() < ids.size()) ws.fresh.resize(ids.size());
      std::uint32_t* fresh = ws.fresh.data();
      for (const std::uint32_t n : ids) {
        if (n >= node_count) throw HNSWError::node_not_found(n);
      }
      const std::size_t count = ws.visited_bits.mark_unvisited(ids, fresh);
      for (std::size_t i = 0; i < count; ++i) src.prefetch(fresh[i]);
      const auto use = [&](std::size_t i, float d) { consider(d, fresh[i]); };
      if constexpr (requires { src.compute16(fresh, nullptr); }) {
        if (sixteen) {
          score_by_group<16>(
              fresh, count, [&](const std::uint32_t* group, float* d) { src.compute16(group, d); },
              use);
          continue;
        }
      }
      score_by_group<8>(
          fresh, count, [&](const std::uint32_t* group, float* d) { src.compute8(group, d); }, use);
      continue;
    }
    const std::size_t count = ids.size();
    for (std::size_t i = 0; i < count && i < 4; ++i) {
      src.prefetch(ids[i]);
      ws.visited_bits.prefetch(ids[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (i + 4 < count) {
        src.prefetch(ids[i + 4]);
        ws.visited_bits.prefetch(ids[i + 4]);
      }
      const std::uint32_t n = ids[i];
      if (n >= node_count) throw HNSWError::node_not_found(n);
      if (!ws.visited_bits.try_insert(n)) continue;
      consider(src.compute(n), n);
    }
  }
  ws.finalize(result_limit, out);
}

// The query search of one index for the metric marker D: from `entry` on
// level `top`, a search of width 1 per level down to level 1, each starting
// from the nearest node the level above found, then a search of width ef on
// level 0 whose `result_limit` nearest land in `out`. One borrow of the
// thread's workset and one distance context serve every level.
template <class D>
void search_descent(const NodeStorage& storage, std::span<const float> query, std::uint32_t entry,
                    std::uint8_t top, std::size_t ef, std::size_t result_limit, ScoredNodes& out) {
  std::optional<compression::QueryPrep> prep = storage.prepare_query(query);
  query_buffers::WorksetGuard guard;
  SearchWorkset& ws = *guard;
  if (ws.vector_scratch.size() < storage.dimensions()) ws.vector_scratch.resize(storage.dimensions());
  const DistanceContext<D> ctx(query, false, prep ? &*prep : nullptr, storage, ws.vector_scratch.data());
  const StandardCollector collector{storage};
  std::uint32_t ep = entry;
  for (int l = top; l >= 1; --l) {
    const std::uint32_t entry_list[1] = {ep};
    search_layer_loop(ctx, collector, ws, entry_list, 1, static_cast<std::uint8_t>(l), 1, out);
    if (!out.empty()) ep = out.front().first;
  }
  const std::uint32_t entry_list[1] = {ep};
  search_layer_loop(ctx, collector, ws, entry_list, ef, 0, result_limit, out);
}

// The layer search of one index for the metric marker D, on the calling
// thread's query workset. Exact mode uses full-precision distances only.
template <class D, class Collector>
void search_layer_mono(const NodeStorage& storage, std::span<const float> query,
                       std::span<const std::uint32_t> entry_points, std::size_t ef,
                       std::uint8_t level, std::size_t result_limit, bool exact,
                       const Collector& collector, ScoredNodes& out) {
  std::optional<compression::QueryPrep> prep;
  if (!exact) prep = storage.prepare_query(query);
  query_buffers::WorksetGuard guard;
  SearchWorkset& ws = *guard;
  if (ws.vector_scratch.size() < storage.dimensions()) ws.vector_scratch.resize(storage.dimensions());
  const DistanceContext<D> ctx(query, exact, prep ? &*prep : nullptr, storage, ws.vector_scratch.data());
  search_layer_loop(ctx, collector, ws, entry_points, ef, level, result_limit, out);
}

}  // namespace ruvonex::vector::hnsw::index::detail
