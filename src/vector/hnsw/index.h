// One hierarchical navigable small-world graph over a NodeStorage.
//
// Every distance inside is a comparison distance of the index's metric
// (smaller is closer, NaN greatest); only the hits of search and
// search_with_filter carry reported distances. An HNSWIndex is not internally
// synchronised: insert, batch_insert, remap_slots and optimize_cache_locality
// need exclusive access, searches may run on any number of threads at once.
// Errors are thrown as HNSWError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "src/base/function_ref.h"
#include "src/types/metric.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/node_storage.h"
#include "src/vector/hnsw/types.h"
#include "src/vector/hnsw/vector_refs.h"

namespace ruvonex::vector::hnsw::index {

using node_storage::NodeStorage;
using ruvonex::types::Metric;
using types::HNSWParams;
using types::SearchResult;

// (node id, comparison distance), ascending.
using ScoredNodes = std::vector<std::pair<std::uint32_t, float>>;
// A predicate over the value of a node's slot field; must be thread-safe,
// deterministic, and must not start an HNSW search on the calling thread.
using SlotPredicate = ruvonex::base::FunctionRef<bool(std::uint32_t)>;

enum class SearchValidation { Continue, Empty };

// One thread's working lists for choosing neighbour lists again.
struct ReselectBuffers;

class HNSWIndex {
 public:
  // An empty index. Throws InvalidParams for invalid parameters, for SQ8 with a
  // metric other than L2, and for SQ8 with more than 65,535 dimensions.
  static HNSWIndex create(std::size_t dimensions, const HNSWParams& params, Metric metric, bool sq8);
  static HNSWIndex new_with_sq8(std::size_t dimensions, const HNSWParams& params, Metric metric);
  // An index over finished parts (a conversion or a loaded segment file).
  static HNSWIndex from_parts(NodeStorage storage, std::optional<std::uint32_t> entry_point,
                              const HNSWParams& params, Metric metric, std::uint64_t rng_state);

  // Builds a whole graph from borrowed vectors on the work-stealing pool: node i
  // is vectors[i] with slot i. With SQ8 and quantized construction the vectors
  // are inserted one by one into an SQ8 graph instead.
  static HNSWIndex build_parallel_from_refs(std::size_t dimensions, const HNSWParams& params,
                                            Metric metric, bool use_quantization,
                                            VectorRefs vectors);

  HNSWIndex(HNSWIndex&&) noexcept = default;
  HNSWIndex& operator=(HNSWIndex&&) noexcept = default;

  // Inserts one vector; returns its node id. A refused vector (wrong length,
  // NaN or infinite component) leaves the index unchanged.
  std::uint32_t insert(std::span<const float> vector);
  // Stores every vector, then links them one by one; returns their node ids.
  std::vector<std::uint32_t> batch_insert(std::vector<std::vector<float>> vectors);

  std::uint8_t random_level();

  std::vector<std::uint32_t> select_neighbors_heuristic(std::uint32_t node,
                                                        std::span<const std::uint32_t> candidates,
                                                        std::size_t m, std::uint8_t level,
                                                        std::span<const float> query) const;
  std::vector<std::uint32_t> select_neighbors_heuristic_with_distances(
      std::span<const std::pair<std::uint32_t, float>> candidates, std::size_t m) const;
  float distance_cmp(std::span<const float> query, std::uint32_t node) const;
  float distance_between_cmp(std::uint32_t a, std::uint32_t b) const;
  // The comparison distances from node a to other nodes, each bit for bit
  // distance_between_cmp(a, b), with a's side decoded and prepared once
  // instead of once per pair. Throws VectorNotFound(a) as the first pair
  // would. Its buffers are the calling thread's: one at a time per thread
  // (under SQ8 distance_between_cmp takes one too), and only while the index
  // is not changed.
  class DistancesFrom {
   public:
    float operator()(std::uint32_t b) const;

   private:
    friend class HNSWIndex;
    DistancesFrom(const HNSWIndex& index, std::uint32_t a) : index_(index), a_(a) {}
    const HNSWIndex& index_;
    std::uint32_t a_;
    const std::vector<float>* decoded_ = nullptr;       // SQ8: a's vector
    const compression::QueryPrep* prepared_ = nullptr;  // SQ8 with parameters: a as a query
  };
  DistancesFrom distances_from_cmp(std::uint32_t a) const;
  // Whether distances_cmp8 applies: full precision, and under cosine every
  // node's self dot kept.
  bool batched_distances() const;
  // dot_product(v, v) of the node's vector under cosine, 0 otherwise.
  float self_dot_of(std::uint32_t node) const;
  // out[j] = distance_for_comparison from a (of the index's dimension) to
  // nodes[j] for j < 8, bit for bit, with the eight kernels side by side;
  // a_self_dot is dot_product(a, a) under cosine and unused otherwise.
  void distances_cmp8(const float* a, float a_self_dot, const std::uint32_t* nodes, float* out) const;
  // One of distances_cmp8's eight, bit for bit.
  float distance_cmp1(const float* a, float a_self_dot, std::uint32_t node) const;
  ScoredNodes search_layer_for_construction(std::span<const float> query,
                                            std::span<const std::uint32_t> entry_points,
                                            std::size_t ef, std::uint8_t level) const;

  // Writes mapping[i] into the slot field of node i.
  void remap_slots(std::span<const std::uint32_t> mapping);

  // The k nearest, nearest first; hits carry slot fields and reported distances.
  std::vector<SearchResult> search(std::span<const float> query, std::size_t k, std::size_t ef) const;
  SearchValidation validate_search_params(std::span<const float> query, std::size_t k,
                                          std::size_t ef) const;
  ScoredNodes search_layer(std::span<const float> query, std::span<const std::uint32_t> entry_points,
                           std::size_t ef, std::uint8_t level, std::size_t result_limit) const;
  ScoredNodes search_layer_full_precision(std::span<const float> query,
                                          std::span<const std::uint32_t> entry_points,
                                          std::size_t ef, std::uint8_t level,
                                          std::size_t result_limit) const;

  // The k nearest nodes whose slot field passes `filter`, choosing per query
  // between a graph-filtered search and an oversampled post-filter.
  std::vector<SearchResult> search_with_filter(std::span<const float> query, std::size_t k,
                                               std::size_t ef, SlotPredicate filter) const;
  // Fraction of up to 100 evenly spaced nodes whose slot passes `node_filter`
  // (which takes node ids).
  float estimate_selectivity(SlotPredicate node_filter) const;
  ScoredNodes search_layer_with_filter(std::span<const float> query,
                                       std::span<const std::uint32_t> entry_points, std::size_t ef,
                                       std::uint8_t level, std::size_t result_limit,
                                       SlotPredicate node_filter) const;

  // Renumbers nodes breadth-first from the entry point; returns old-to-new.
  std::vector<std::uint32_t> optimize_cache_locality();

  std::size_t len() const { return storage_.len(); }
  bool is_empty() const { return storage_.is_empty(); }
  std::optional<std::uint32_t> entry_point() const { return entry_point_; }
  Metric distance_function() const { return metric_; }
  std::size_t dimensions() const { return storage_.dimensions(); }
  const HNSWParams& params() const { return params_; }
  std::uint64_t rng_state() const { return rng_state_; }
  const NodeStorage& storage() const { return storage_; }
  NodeStorage& storage_mut() { return storage_; }

 private:
  HNSWIndex(NodeStorage storage, const HNSWParams& params, Metric metric);
  std::vector<SearchResult> to_results(const ScoredNodes& hits, std::size_t k) const;
  // Chooses at most m of the thread's buf.list as seen from nb into
  // buf.chosen, as select_neighbors_heuristic does. Requires
  // batched_distances().
  void reselect_batched(std::uint32_t nb, std::size_t m, ReselectBuffers& buf) const;
  // reselect_batched for a level-0 list that gained `added`, deciding what
  // the new candidate cannot change as nb's last choice did.
  void reselect_remembered(std::uint32_t nb, std::uint32_t added, std::size_t m, ReselectBuffers& buf);
  // buf.list scored as seen from nb into buf.pairs, nearest first.
  void score_list_of(std::uint32_t nb, ReselectBuffers& buf) const;
  void score_sorted(const float* query, float query_self_dot, std::span<const std::uint32_t> candidates,
                    ScoredNodes& pairs) const;
  // The heuristic's choice of at most m of `candidates` for `query` (of the
  // index's dimension, with its self dot under cosine) through the
  // eight-pair distances, in the caller's buffers.
  void select_batched(const float* query, float query_self_dot,
                      std::span<const std::uint32_t> candidates, std::size_t m, ScoredNodes& pairs,
                      std::vector<std::uint32_t>& pruned, std::vector<std::uint32_t>& out) const;
  void reconcile_node_neighbors(std::uint32_t node, const std::vector<std::uint32_t>& selected,
                                std::size_t level, bool tolerate_failed_reselection);
  // Allocates a node for the vector, draws its level and writes vector, slot
  // and level; a refused vector gives the node back. Returns (node, level).
  std::pair<std::uint32_t, std::uint8_t> store_new_node(std::span<const float> vector);
  void link_node(std::uint32_t node, std::uint8_t level, std::span<const float> q,
                 std::uint32_t entry, bool tolerate_failed_reselection);

  NodeStorage storage_;
  std::optional<std::uint32_t> entry_point_;
  HNSWParams params_;
  Metric metric_;
  std::uint64_t rng_state_;
  // Per node, what its last re-selection at level 0 found: a fingerprint of
  // the list it wrote in the high bits, how many of its first ids were kept
  // on merit in the low 16; 0 when unknown. It lets the next re-selection of
  // an unchanged list test only what the new candidate can change. Valid
  // while node ids keep their vectors.
  std::vector<std::uint64_t> reselect_memo_;
};

// Rejects a vector the graph cannot hold: wrong length, NaN or infinity.
void validate_vector(std::span<const float> vector, std::size_t dimensions);

}  // namespace ruvonex::vector::hnsw::index
