// Live hits out of an engine that still holds tombstoned records.
//
// The engine keeps the nodes of tombstoned records until compaction, so
// dead slots take places in its hit lists: near replaced records, whose dead
// twins lie beside them, up to half the hits are dead. A search that wants n
// live hits widens its request until it has them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "src/vector/hnsw/engine_view.h"
#include "src/vector/store/record_store.h"

namespace ruvonex::vector::store {

// A widening search stops asking the engine once its list would reach this
// share of the engine's nodes: a graph walk that wide reads nearly every
// node anyway, and an exhaustive answer then costs less and misses nothing.
inline constexpr std::size_t EXHAUSTIVE_SHARE = 8;

// Asks `engine(fetch, width)` for hits, nearest first, and keeps the first n
// live ones as make(engine_hit, record), the record seen under the table's
// read lock: liveness and whatever the hit carries besides are read in one
// pass over the table. While fewer are live and the engine
// returned all it was asked for, it asks again for twice as many (at a width
// of at least that many), until the list would reach 1 / EXHAUSTIVE_SHARE
// of `engine_len`; then `exhaustive()` answers. An engine that returns fewer
// hits than asked has no further node to offer: its live hits are the
// answer, or the exhaustive one when there are none.
template <typename Hit, typename Engine, typename Make, typename Exhaustive>
std::vector<Hit> first_live_hits(const RecordStore& records, std::size_t engine_len, std::size_t n,
                                 std::size_t fetch, std::size_t width, Engine&& engine, Make&& make,
                                 Exhaustive&& exhaustive) {
  std::vector<Hit> hits;
  for (;;) {
    const std::vector<hnsw::EngineSearchResult> found = engine(fetch, std::max(width, fetch));
    hits.clear();
    hits.reserve(std::min(n, found.size()));
    bool full = false;
    records.for_each_live_of(
        found.size(), [&](std::size_t i) { return found[i].slot; },
        [&](std::size_t i, const RecordView& record) {
          hits.push_back(make(found[i], record));
          full = hits.size() == n;
          return !full;
        });
    if (full) return hits;
    if (found.size() < fetch) return hits.empty() ? exhaustive() : hits;
    const std::size_t wider = fetch > std::numeric_limits<std::size_t>::max() / 2
                                  ? std::numeric_limits<std::size_t>::max()
                                  : 2 * fetch;
    if (wider >= engine_len / EXHAUSTIVE_SHARE) return exhaustive();
    fetch = wider;
  }
}

// As above, keeping each live hit as Hit{slot, distance}.
template <typename Hit, typename Engine, typename Exhaustive>
std::vector<Hit> first_live_hits(const RecordStore& records, std::size_t engine_len, std::size_t n,
                                 std::size_t fetch, std::size_t width, Engine&& engine,
                                 Exhaustive&& exhaustive) {
  return first_live_hits<Hit>(
      records, engine_len, n, fetch, width, std::forward<Engine>(engine),
      [](const hnsw::EngineSearchResult& hit, const RecordView&) {
        return Hit{hit.slot, hit.distance};
      },
      std::forward<Exhaustive>(exhaustive));
}

}  // namespace ruvonex::vector::store
