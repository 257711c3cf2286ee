/*
 * Answers nearest-neighbour searches limited to records that a predicate accepts. A sample of
 * nodes first estimates the share that matches. In a large graph with few matches, the walk keeps
 * to matching nodes and steps across rejected neighbours to theirs; otherwise an unfiltered search
 * fetches extra hits and the rejected ones are dropped. The walk hands its neighbour rule to the
 * layer search as a collector. Predicates inside the graph take node ids, while the caller's takes
 * record slots.
 */
#include "src/vector/hnsw/acorn.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/layer_search.h"

namespace ruvonex::vector::hnsw {
namespace acorn {

void collect_matching_neighbors(const node_storage::NodeStorage& storage, std::uint32_t source_node,
                                std::uint8_t level, const query_buffers::VisitedBits& visited,
                                ruvonex::base::FunctionRef<bool(std::uint32_t)> filter,
                                std::size_t m, std::vector<std::uint32_t>& output) {
  output.clear();
  const node_storage::NeighborList direct = storage.neighbors_at_level_cow(source_node, level);
  for (std::uint32_t nb : direct.ids()) {
    if (visited.contains(nb)) continue;
    if (nb >= storage.len()) throw HNSWError::node_not_found(nb);
    if (filter(nb)) {
      output.push_back(nb);
      // The cap ends the whole expansion, so neighbours later in list order are not looked at.
      if (output.size() >= m) return;
      continue;
    }
    // Only a rejected neighbour is expanded, since a matching one can be expanded by the walk
    // itself. Without this bridge, matches linked only through rejected nodes would be cut off.
    const node_storage::NeighborList second = storage.neighbors_at_level_cow(nb, level);
    for (std::uint32_t hop : second.ids()) {
      if (visited.contains(hop)) continue;
      if (hop >= storage.len()) throw HNSWError::node_not_found(hop);
      if (!filter(hop)) continue;
      if (std::find(output.begin(), output.end(), hop) != output.end()) continue;
      output.push_back(hop);
      if (output.size() >= m) return;
    }
  }
}

}  // namespace acorn

namespace index {
namespace {

// The neighbour rule given to the layer search. It borrows the storage and filter, so it must not
// outlive the search call that builds it.
struct AcornCollector {
  const NodeStorage& storage;
  SlotPredicate filter;  // over node ids
  std::size_t m;

  void prepare_entry_points(std::span<const std::uint32_t> entry_points, std::uint8_t level,
                            detail::VisitedBits& visited, std::vector<std::uint32_t>& out) const {
    out.clear();
    std::vector<std::uint32_t> bridged;
    for (std::uint32_t e : entry_points) {
      if (e >= storage.len()) throw HNSWError::node_not_found(e);
      // Rejected entry points are marked visited too, so no bridge leads back to them.
      if (!visited.try_insert(e)) continue;
      if (filter(e)) {
        out.push_back(e);
        continue;
      }
      acorn::collect_matching_neighbors(storage, e, level, visited, filter, m, bridged);
      for (std::uint32_t n : bridged) {
        // Two rejected entry points may bridge to the same node; the insert lets it through once.
        if (visited.try_insert(n)) out.push_back(n);
      }
    }
  }

  std::span<const std::uint32_t> collect(std::uint32_t node, std::uint8_t level,
                                         const detail::VisitedBits& visited,
                                         detail::SearchWorkset& ws) const {
    acorn::collect_matching_neighbors(storage, node, level, visited, filter, m, ws.scratch);
    // The span views ws.scratch, which the next call overwrites, so it must be used up before
    // then.
    return ws.scratch;
  }
};

std::size_t saturating_ceil(float x) {
  // The negated test also catches NaN, which x <= 0 would let through to the cast.
  if (!(x > 0.0f)) return 0;
  const float c = std::ceil(x);
  // The bound is 2^64, one past the largest 64-bit value; casting a float that large would be
  // undefined.
  if (c >= 18446744073709551616.0f) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(c);
}

}  // namespace

float HNSWIndex::estimate_selectivity(SlotPredicate node_filter) const {
  const std::size_t n = storage_.len();
  if (n == 0) return 1.0f;
  const std::size_t sample = std::min<std::size_t>(n, 100);
  // Spreads the sample over the id range: 250 nodes give 100 samples and step 2, so ids 0, 2, up
  // to 198. As sample * step never exceeds n, each id is in range.
  const std::size_t step = std::max<std::size_t>(1, n / sample);
  std::size_t count = 0;
  for (std::size_t i = 0; i < sample; ++i) {
    if (node_filter(static_cast<std::uint32_t>(i * step))) ++count;
  }
  return static_cast<float>(count) / static_cast<float>(sample);
}

ScoredNodes HNSWIndex::search_layer_with_filter(std::span<const float> query,
                                                std::span<const std::uint32_t> entry_points,
                                                std::size_t ef, std::uint8_t level,
                                                std::size_t result_limit,
                                                SlotPredicate node_filter) const {
  ScoredNodes out;
  const AcornCollector collector{storage_, node_filter, params_.m};
  // Turns the runtime metric into a type once per call, so the layer search is instantiated for
  // each metric.
  types::with_marker(metric_, [&](auto marker) {
    detail::search_layer_mono<decltype(marker)>(storage_, query, entry_points, ef, level,
                                                result_limit, false, collector, out);
  });
  return out;
}

std::vector<SearchResult> HNSWIndex::search_with_filter(std::span<const float> query, std::size_t k,
                                                        std::size_t ef, SlotPredicate filter) const {
  if (validate_search_params(query, k, ef) == SearchValidation::Empty) return {};
  // The graph walk knows nodes and the caller's filter knows slots; this adapter translates. Hits
  // from search() are passed to the filter directly by id.
  const auto node_filter = [this, &filter](std::uint32_t node) { return filter(storage_.slot(node)); };
  const float s = estimate_selectivity(node_filter);
  const std::size_t n = storage_.len();

  auto keep_matching = [&](std::vector<SearchResult> hits) {
    std::vector<SearchResult> kept;
    kept.reserve(hits.size());
    for (const SearchResult& h : hits) {
      if (filter(h.id)) kept.push_back(h);
    }
    return kept;
  };

  if (n >= 1001 && s <= 0.4f) {
    std::uint32_t current = *entry_point_;
    const std::uint8_t top = storage_.level(current);
    // A beam narrower than k could not deliver k hits.
    const std::size_t ef_prime = std::max(ef, k);
    for (int l = top; l >= 1; --l) {
      const std::uint32_t entry[1] = {current};
      ScoredNodes w = search_layer_with_filter(query, entry, 1, static_cast<std::uint8_t>(l), 1,
                                               node_filter);
      // A level with no matching node in reach leaves the descent where it was.
      if (!w.empty()) current = w.front().first;
    }
    const std::uint32_t entry[1] = {current};
    ScoredNodes w = search_layer_with_filter(query, entry, ef_prime, 0, ef_prime, node_filter);
    std::vector<SearchResult> hits = to_results(w, k);
    // A short result may also mean that fewer than k records match at all, and that case pays for
    // the exhaustive search too.
    if (hits.size() == k) return hits;
    // The graph walk missed matches that no two-hop bridge reaches: answer
    // exhaustively instead.
    hits = keep_matching(search(query, n, n));
    if (hits.size() > k) hits.resize(k);
    return hits;
  }

  // The floor keeps a sample without a match from dividing by zero and caps the factor at 100:
  // with k = 3 and s = 0, want is 300.
  const float f = 1.0f / std::max(s, 0.01f);
  std::size_t want = saturating_ceil(static_cast<float>(k) * f);
  // At least ten candidates per wanted hit, as the estimate may be off; the division test keeps 10
  // * k from wrapping.
  want = std::max(want, k > std::numeric_limits<std::size_t>::max() / 10
                             ? std::numeric_limits<std::size_t>::max()
                             : 10 * k);
  std::size_t fetch = std::min(n, want);
  const std::size_t ef2 = std::max({ef, fetch, std::min<std::size_t>(n, 500)});
  std::vector<SearchResult> hits = keep_matching(search(query, fetch, ef2));
  // Doubles until k hits remain or the whole index was asked for. With n = 1000 and a first fetch
  // of 50, the retries fetch 100, 200, 400, 800 and 1000; want is then 1600, which ends the loop.
  while (want < n && hits.size() < k) {
    want = 2 * fetch;
    fetch = std::min(n, want);
    hits = keep_matching(search(query, fetch, fetch));
  }
  if (hits.size() > k) hits.resize(k);
  return hits;
}

}  // namespace index
}  // namespace ruvonex::vector::hnsw
