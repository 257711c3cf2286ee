// Concurrent whole-graph builder over borrowed vectors.
//
// The first nodes (512 unless a caller asks otherwise) are inserted one after
// another on the calling thread, the rest in parallel on the work-stealing
// pool with a short lock per node list, an atomic entry point and ready bits
// that keep half-inserted nodes out of other searches. Both phases run the
// index's layer search and neighbour heuristic. Lists may grow past their
// limit during the build (up to 6× at level 0, 8× above); one parallel pass
// prunes them at the end, and the graph is then converted into an ordinary
// NodeStorage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/vector_refs.h"

namespace ruvonex::vector::hnsw::index::parallel {

inline constexpr std::size_t SEED_NODES = 512;

// Builds the graph of `vectors` (node i = vectors[i], slot i), inserting the
// first `seed_nodes` on the calling thread. The vectors must stay alive for
// the call. Throws HNSWError: InvalidParams, DimensionMismatch or
// InvalidVector (before any work), Storage.
HNSWIndex build(std::size_t dimensions, const HNSWParams& params, Metric metric,
                bool use_quantization, VectorRefs vectors,
                std::size_t seed_nodes = SEED_NODES);

}  // namespace ruvonex::vector::hnsw::index::parallel
