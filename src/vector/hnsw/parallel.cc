#include "src/vector/hnsw/parallel.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "src/base/huge_pages.h"
#include "src/vector/hnsw/background_team.h"
#include "src/vector/hnsw/build_lists.h"
#include "src/vector/hnsw/query_buffers.h"
#include "src/vector/hnsw/score_batches.h"
#include "src/vector/hnsw/select_diverse.h"

namespace ruvonex::vector::hnsw::index {
namespace parallel {
namespace {

using query_buffers::SearchWorkset;
using query_buffers::VisitedList;

constexpr std::uint32_t NO_ENTRY = std::numeric_limits<std::uint32_t>::max();

// Vectors asked for ahead of their scoring when a list is chosen again.
constexpr std::size_t RESELECT_LEAD = 16;

// Vectors of an expansion asked for ahead of their scoring. Asking for all
// of them at once fills the core's line buffers, and the first group then
// waits behind the requests for the last; with a lead of two groups the
// scoring of one group overlaps the loading of the next.
constexpr std::size_t SEARCH_LEAD = 16;

// Nodes per task when the records are written in parallel.
constexpr std::size_t STORE_GRAIN = 1024;

// Nodes per task of the final prune.
constexpr std::size_t PRUNE_GRAIN = 256;

class AtomicBitVec {
 public:
  explicit AtomicBitVec(std::size_t capacity)
      : words_(new std::atomic<std::uint64_t>[(capacity + 63) / 64]()), capacity_(capacity) {}
  void set(std::size_t i) {
    if (i < capacity_) words_[i / 64].fetch_or(std::uint64_t{1} << (i % 64), std::memory_order_release);
  }
  [[gnu::always_inline]] bool is_set(std::size_t i) const {
    return i < capacity_ && bit(words_.get(), i) != 0;
  }
  // The words, for reading bits below the capacity in a tight loop.
  const std::atomic<std::uint64_t>* words() const { return words_.get(); }
  // Bit i of `words`, as 0 or 1 without a branch.
  [[gnu::always_inline]] static std::size_t bit(const std::atomic<std::uint64_t>* words, std::size_t i) {
    return (words[i / 64].load(std::memory_order_acquire) >> (i % 64)) & 1;
  }

 private:
  std::unique_ptr<std::atomic<std::uint64_t>[]> words_;
  std::size_t capacity_;
};

// All lists of the build: level 0 may hold up to LEVEL0_CAPACITY·m ids (6
// times its limit), a higher level up to 8·m (8 times), and the widths of
// the counts bound both (u16 at level 0, u8 above).
//
// A longer level-0 room defers more re-selections, but every search of the
// build then reads the long lists of the nodes it passes, and those are the
// hubs it passes most: with 32·m, an expansion read 115-150 ids (L2, inner
// product) for 26-37 new distances. With 12·m a build scores 19-32 % fewer
// pairs on those metrics (5-11 % on cosine and clustered sets), and the
// recall of the finished graph at equal ef stayed within the spread between
// repeated parallel builds.
inline constexpr std::size_t LEVEL0_CAPACITY = 12;

class NeighborStorage {
 public:
  // home: how many ids of each level-0 list the node's record holds (see
  // Level0Lists::attach_home).
  NeighborStorage(std::size_t nodes, std::size_t m, std::size_t home)
      : level0_(nodes, std::min<std::size_t>(LEVEL0_CAPACITY * m, std::numeric_limits<std::uint16_t>::max()),
                home, arena_),
        upper_(nodes, m, arena_) {}

  void attach_home(std::byte* records, std::size_t stride) { level0_.attach_home(records, stride); }

  // Room for the lists of levels ≥ 1; once, before any list is used.
  void allocate_upper(std::span<const std::uint8_t> levels) { upper_.allocate(levels); }

  // Copy of the list into `out`.
  void get(std::uint32_t node, std::size_t level, std::vector<std::uint32_t>& out) const {
    out.resize(snapshot(node, level, out));
  }
  // A snapshot of the list into `out`, which grows as needed and is not
  // shrunk; returns the list's length.
  std::size_t snapshot(std::uint32_t node, std::size_t level, std::vector<std::uint32_t>& out) const {
    return level == 0 ? level0_.copy(node, out) : upper_.copy(node, level, out);
  }
  // Calls use(id) for the ids of one snapshot of the list, in order, read
  // where they lie; returns the list's length.
  template <class Use>
  [[gnu::always_inline]] std::size_t visit(std::uint32_t node, std::size_t level, const Use& use) const {
    return level == 0 ? level0_.visit(node, use) : upper_.visit(node, level, use);
  }
  // The longest any list grows.
  std::size_t max_count() const { return std::max(level0_.capacity(), upper_.capacity()); }
  void set(std::uint32_t node, std::size_t level, std::span<const std::uint32_t> ids) {
    if (level == 0) {
      level0_.set(node, ids);
    } else {
      upper_.set(node, level, ids);
    }
  }
  bool add(std::uint32_t node, std::size_t level, std::uint32_t id) {
    return level == 0 ? level0_.add(node, id) : upper_.add(node, level, id);
  }
  bool contains(std::uint32_t node, std::size_t level, std::uint32_t id) const {
    return level == 0 ? level0_.contains(node, id) : upper_.contains(node, level, id);
  }
  std::size_t count(std::uint32_t node, std::size_t level) const {
    return level == 0 ? level0_.count(node) : upper_.count(node, level);
  }
  void prefetch_list(std::uint32_t node, std::size_t level) const {
    if (level == 0) level0_.prefetch(node);
  }

 private:
  // The chunks of both kinds of lists: one arena, so that the part of its
  // last block in use is rounded up to whole pages once.
  ChunkArena arena_{Level0Lists::CHUNK};
  Level0Lists level0_;
  UpperLists upper_;
};

// The vectors the build reads: one contiguous array of fixed-size records
// (the final node storage's, or an aligned copy when that one holds SQ8
// codes), so a node's vector is one multiply away from its id.
struct VectorArray {
  const std::byte* base = nullptr;
  std::size_t stride = 0;  // bytes from one node's vector to the next
  std::size_t count = 0;

  const float* operator()(std::uint32_t x) const {
    return reinterpret_cast<const float*>(base + std::size_t{x} * stride);
  }
};

// Distances from one vector to the builder's vectors: the query of a layer
// search, or a node whose list is being chosen.
template <class D>
struct BuildDistances {
  VectorArray vectors;
  const float* self_dots;  // cosine only: dot_product(v, v) per node
  std::size_t dim;
  const float* query;
  float query_norm;  // cosine only: √dot_product(query, query)

  const float* vec(std::uint32_t x) const { return vectors(x); }

  float compute(std::uint32_t x) const {
    if constexpr (D::metric == Metric::Cosine) {
      return distance::cosine_precomputed_from_dots(distance::dot_product(query, vec(x), dim), query_norm,
                                                    self_dots[x]);
    } else {
      return D::distance(query, vec(x), dim);
    }
  }
  void compute8(const std::uint32_t* x, float* out) const {
    const float* v[8];
    for (int j = 0; j < 8; ++j) v[j] = vec(x[j]);
    if constexpr (D::metric == Metric::L2) {
      distance::l2_distance_squared_x8(query, v, dim, out);
    } else if constexpr (D::metric == Metric::Cosine) {
      float p[8];
      float self[8];
      distance::dot_product_x8(query, v, dim, p);
      for (int j = 0; j < 8; ++j) self[j] = self_dots[x[j]];
      distance::cosines_precomputed_from_dots(p, query_norm, self, 8, out);
    } else {
      distance::dot_product_x8(query, v, dim, out);
      for (int j = 0; j < 8; ++j) out[j] = -out[j];
    }
  }
  // Every line of x's vector: the lines are scored a moment later, all of
  // them, and asking for the whole vector at once measured faster than
  // leaving the tail to the hardware's stream detection.
  void prefetch(std::uint32_t x) const {
    const char* p = reinterpret_cast<const char*>(vec(x));
    for (std::size_t off = 0; off < dim * sizeof(float); off += 64) __builtin_prefetch(p + off);
    if constexpr (D::metric == Metric::Cosine) __builtin_prefetch(self_dots + x);
  }
};

// Calls use(i, distance) for ids[0, count) in order, eight at a time.
template <class Source, class Use>
void score_in_order(const Source& src, const std::uint32_t* ids, std::size_t count, const Use& use) {
  detail::score_by_eight_or_singly(
      ids, count, [&](const std::uint32_t* group, float* out) { src.compute8(group, out); },
      [&](std::uint32_t id) { return src.compute(id); }, use);
}

// A candidate of the build's searches as one integer whose order is the
// Candidate order: the distance mapped to an unsigned key that rises with
// it (every NaN one key above all numbers, -0 as +0, as the engine's
// distance order has them), then the node id. Each heap step is then one
// integer comparison instead of the distance order's tests and the id's.
using CandidateKey = std::uint64_t;

inline std::uint32_t distance_key(float d) {
  if (d != d) return std::numeric_limits<std::uint32_t>::max();
  if (d == 0.0f) d = 0.0f;
  const auto bits = std::bit_cast<std::uint32_t>(d);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}
inline CandidateKey candidate_key(float d, std::uint32_t node) {
  return (CandidateKey{distance_key(d)} << 32) | node;
}
inline std::uint32_t key_node(CandidateKey k) { return static_cast<std::uint32_t>(k); }
inline std::uint32_t key_distance_key(CandidateKey k) { return static_cast<std::uint32_t>(k >> 32); }
// The distance back: the one keyed, except that -0 comes back as +0 and a
// NaN as the NaN of the largest key; no comparison tells either apart.
inline float key_distance(CandidateKey k) {
  const std::uint32_t key = key_distance_key(k);
  return std::bit_cast<float>((key & 0x80000000u) != 0 ? key & 0x7fffffffu : ~key);
}

struct BuildBuffers {
  SearchWorkset search;                         // the visited stamps and the gathering buffer
  // Candidates still to expand, nearest on top, and the best found, worst on top.
  query_buffers::BinaryHeap<CandidateKey, std::greater<CandidateKey>> frontier;
  query_buffers::BinaryHeap<CandidateKey, std::less<CandidateKey>> accepted;
  std::vector<std::uint32_t> entry_points;
  ScoredNodes candidates;  // one layer search's result, nearest first
  ScoredNodes pairs;       // a list scored from its node, for re-selection
  std::vector<std::uint32_t> selected;
  std::vector<std::uint32_t> pruned;
  std::vector<std::uint32_t> list;    // a list being chosen again
  std::vector<std::uint32_t> chosen;  // its new contents
};

thread_local BuildBuffers BUILD_BUFFERS;

// The calling thread's buffers, fetched once per insert and passed down. In
// a shared library (the Python module) every use of a thread_local calls
// __tls_get_addr, and the compiler repeats that call all through the search
// loop when it can see which variable an argument names: noipa keeps the
// returned reference opaque.
[[gnu::noipa]] BuildBuffers& thread_build_buffers() { return BUILD_BUFFERS; }

template <class D>
class ParallelBuilder {
 public:
  ParallelBuilder(std::size_t dimensions, const HNSWParams& params, Metric metric,
                  bool use_quantization, VectorRefs input,
                  std::size_t seed_nodes)
      : dimensions_(dimensions),
        input_(input),
        storage_(use_quantization ? NodeStorage::create_sq8(dimensions, params.m, params.max_level)
                                  : NodeStorage::create(dimensions, params.m, params.max_level)),
        neighbors_(input.size(), params.m, storage_.max_neighbors()),
        ready_(input.size()),
        needs_pruning_(input.size()),
        params_(params),
        metric_(metric),
        rng_state_(params.seed),
        seed_nodes_(seed_nodes) {}

  HNSWIndex build() {
    const std::size_t n = input_.size();
    levels_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      levels_.push_back(random_level());
    }
    neighbors_.allocate_upper(levels_);
    store_vectors();
    neighbors_.attach_home(storage_.node_ptr_mut(0), storage_.node_size());
    // A cancelled background merge stops here, in the loops on its team,
    // or in the copying below (see background::CancelScope).
    for (std::size_t i = 0; i < std::min(n, seed_nodes_); ++i) {
      if (i % background::CANCEL_CHECK_INTERVAL == 0) background::throw_if_cancelled();
      insert(static_cast<std::uint32_t>(i), false);
    }
    if (n > seed_nodes_) {
      background::for_chunks(seed_nodes_, n, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) insert(static_cast<std::uint32_t>(i), true);
      });
    }
    prune_all_overflows();
    return into_index();
  }

 private:
  // The distances between two nodes, for the heuristic.
  struct Pairs {
    const ParallelBuilder& builder;
    float between(std::uint32_t a, std::uint32_t b) const { return builder.from_node(a).compute(b); }
    bool batched() const { return true; }
    void between8(std::uint32_t a, const std::uint32_t* bs, float* out) const {
      builder.from_node(a).compute8(bs, out);
    }
  };

  // Writes every node of the final storage (vector, slot, level) before the
  // graph is built, so the build reads its vectors from the records that the
  // searches of the finished index will read. Cosine takes the self dot
  // products the storage keeps with each vector. SQ8 records hold codes, so
  // that build reads an aligned copy of the input instead.
  // Full-precision records are written on all cores: the copies, the
  // norms and the first touch of every page of the records.
  void store_vectors() {
    const std::size_t n = input_.size();
    storage_.reserve(n);
    auto write = [&](std::size_t i) {
      const auto node = static_cast<std::uint32_t>(i);
      try {
        storage_.set_vector(node, input_[i]);
      } catch (const node_storage::NodeStorageError& e) {
        throw HNSWError::storage(e.what());
      }
      storage_.set_slot(node, node);
      storage_.set_level(node, levels_[i]);
    };
    if (!storage_.is_sq8()) {
      storage_.allocate_nodes(n);
      background::for_chunks(0, n, STORE_GRAIN, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) write(i);
      });
      vectors_ = {storage_.record(0) + storage_.vector_offset(), storage_.node_size(), n};
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (i % background::CANCEL_CHECK_INTERVAL == 0) background::throw_if_cancelled();
      storage_.allocate_node();
      write(i);
    }
    const std::size_t stride = (dimensions_ * sizeof(float) + 63) / 64 * 64;
    copy_.reset(static_cast<std::byte*>(::operator new(n * stride, std::align_val_t{64})));
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(copy_.get() + i * stride, input_[i].data(), dimensions_ * sizeof(float));
    }
    vectors_ = {copy_.get(), stride, n};
  }

  std::uint8_t random_level() {
    std::uint64_t old = rng_state_.load(std::memory_order_relaxed);
    std::uint64_t next;
    do {
      next = old * 6364136223846793005ULL + 1;
    } while (!rng_state_.compare_exchange_weak(old, next, std::memory_order_relaxed));
    const float u = static_cast<float>(next >> 32) * 2.3283064e-10f;
    const float x = -std::log(u) * params_.ml;
    std::uint8_t level = !(x > 0.0f) ? 0 : x >= 255.0f ? 255 : static_cast<std::uint8_t>(x);
    return std::min(level, static_cast<std::uint8_t>(params_.max_level - 1));
  }

  // Distances from node x's vector. Under cosine x's norm is the root of its
  // self dot product.
  BuildDistances<D> from_node(std::uint32_t x) const {
    float norm = 0.0f;
    const float* self_dots = nullptr;
    if constexpr (D::metric == Metric::Cosine) {
      self_dots = storage_.self_dots().data();
      norm = std::sqrt(self_dots[x]);
    }
    return {vectors_, self_dots, dimensions_, vectors_(x), norm};
  }

  void insert(std::uint32_t node, bool use_ready_filter) {
    if (!use_ready_filter) {
      std::uint32_t expected = NO_ENTRY;
      if (entry_point_.compare_exchange_strong(expected, node, std::memory_order_acq_rel)) {
        ready_.set(node);
        return;
      }
    }
    insert_into_graph(node, levels_[node], use_ready_filter, thread_build_buffers());
    ready_.set(node);
    maybe_update_entry_point(node, levels_[node]);
  }

  void maybe_update_entry_point(std::uint32_t node, std::uint8_t level) {
    std::uint32_t e = entry_point_.load(std::memory_order_acquire);
    while (e != NO_ENTRY && level > levels_[e]) {
      if (entry_point_.compare_exchange_weak(e, node, std::memory_order_acq_rel)) return;
    }
  }

  void insert_into_graph(std::uint32_t node, std::uint8_t level, bool use_ready_filter,
                         BuildBuffers& bb) {
    const std::uint32_t e = entry_point_.load(std::memory_order_acquire);
    if (e == NO_ENTRY) throw HNSWError::empty_index();
    const BuildDistances<D> query = from_node(node);
    const AtomicBitVec* ready = use_ready_filter ? &ready_ : nullptr;
    std::vector<std::uint32_t>& entry_points = bb.entry_points;
    ScoredNodes& candidates = bb.candidates;
    entry_points.assign(1, e);
    for (int l = levels_[e]; l > level; --l) {
      search_layer(query, ready, bb, entry_points, 1, static_cast<std::uint8_t>(l), 1, candidates);
      entry_points.clear();
      for (const auto& c : candidates) entry_points.push_back(c.first);
    }
    for (int l = level; l >= 0; --l) {
      const auto lv = static_cast<std::uint8_t>(l);
      search_layer(query, ready, bb, entry_points, params_.ef_construction, lv,
                   params_.ef_construction, candidates);
      const std::size_t m = params_.m_for_level(lv);
      detail::select_diverse(candidates, m, Pairs{*this}, bb.pruned, bb.selected);
      connect(node, lv, bb.selected, m, bb);
      entry_points.clear();
      for (const auto& c : candidates) entry_points.push_back(c.first);
    }
  }

  // The best-first layer search over the build's lists, giving the
  // `result_limit` nearest (node, distance) pairs in Candidate order. With
  // `ready` given (the parallel phase), nodes not yet fully inserted are
  // passed over as entry points and as neighbours, although they may already
  // appear in ready nodes' lists; a neighbour passed over stays marked
  // visited, so this search does not take it up later even if it becomes
  // ready meanwhile. An expansion marks its neighbours in one pass over the
  // list, read in place, then scores those it kept eight at a time in list
  // order, asking for their vectors SEARCH_LEAD ahead.
  void search_layer(const BuildDistances<D>& query, const AtomicBitVec* ready, BuildBuffers& bb,
                    std::span<const std::uint32_t> entry_points, std::size_t ef, std::uint8_t level,
                    std::size_t result_limit, ScoredNodes& out) {
    SearchWorkset& ws = bb.search;
    auto& frontier = bb.frontier;
    auto& accepted = bb.accepted;
    VisitedList& visited = ws.visited;
    visited.clear();
    visited.reserve_ids(vectors_.count);
    frontier.clear();
    accepted.clear();
    out.clear();
    for (const std::uint32_t e : entry_points) {
      if (ready != nullptr && !ready->is_set(e)) continue;
      if (!visited.try_insert(e)) continue;
      const CandidateKey c = candidate_key(query.compute(e), e);
      frontier.push(c);
      accepted.push(c);
    }
    if (frontier.empty()) return;

    auto consider = [&](float d, std::uint32_t n) {
      const CandidateKey c = candidate_key(d, n);
      if (accepted.empty() || key_distance_key(c) < key_distance_key(accepted.top()) || accepted.size() < ef) {
        // A node that goes to the head of the frontier is expanded next
        // unless a later one of this list beats it: its list is asked for
        // while the rest are scored.
        if (frontier.empty() || key_distance_key(c) < key_distance_key(frontier.top())) {
          neighbors_.prefetch_list(n, level);
        }
        frontier.push(c);
        accepted.push(c);
        if (accepted.size() > ef) accepted.pop();
      }
    };

    // Room for the longest list, so the gathering tests no capacity per id.
    if (ws.fresh.size() < neighbors_.max_count()) ws.fresh.resize(neighbors_.max_count());
    std::uint32_t* fresh = ws.fresh.data();
    while (!frontier.empty()) {
      const CandidateKey c = frontier.pop();
      if (!accepted.empty() && key_distance_key(accepted.top()) < key_distance_key(c)) break;
      const std::uint32_t node = key_node(c);
      // The node most likely expanded next: its list is on its way while
      // this one is scored.
      if (!frontier.empty()) neighbors_.prefetch_list(key_node(frontier.top()), level);
      // The list is read where it lies. Every id is marked and written to
      // `fresh`, and kept (k advanced) when it was unvisited and is ready:
      // whether a neighbour was seen is a coin toss to the predictor, so the
      // pass has no branch on it.
      const VisitedList::Marker marker = visited.marker();
      std::size_t k = 0;
      if (ready != nullptr) {
        const std::atomic<std::uint64_t>* words = ready->words();
        neighbors_.visit(node, level, [&](std::uint32_t id) __attribute__((always_inline)) {
          fresh[k] = id;
          k += static_cast<std::size_t>(marker.mark(id)) & AtomicBitVec::bit(words, id);
        });
      } else {
        neighbors_.visit(node, level, [&](std::uint32_t id) __attribute__((always_inline)) {
          fresh[k] = id;
          k += static_cast<std::size_t>(marker.mark(id));
        });
      }
      for (std::size_t i = 0; i < std::min(k, SEARCH_LEAD); ++i) query.prefetch(fresh[i]);
      score_in_order(query, fresh, k, [&](std::size_t i, float d) {
        if (i + SEARCH_LEAD < k) query.prefetch(fresh[i + SEARCH_LEAD]);
        consider(d, fresh[i]);
      });
    }
    // The `result_limit` nearest accepted, nearest first.
    query_buffers::keep_least_sorted(accepted.items, result_limit);
    out.reserve(accepted.size());
    for (const CandidateKey c : accepted.items) out.emplace_back(key_node(c), key_distance(c));
    accepted.clear();
  }

  // `selected` must not be one of bb's re-selection buffers (pairs, pruned,
  // list, chosen).
  void connect(std::uint32_t node, std::size_t level, const std::vector<std::uint32_t>& selected,
               std::size_t m, BuildBuffers& bb) {
    neighbors_.set(node, level, selected);
    // Each neighbour's list is searched for `node` and then appended to:
    // all of them are asked for at once instead of one miss after another.
    for (std::uint32_t nb : selected) neighbors_.prefetch_list(nb, level);
    for (std::uint32_t nb : selected) {
      if (neighbors_.contains(nb, level, node)) continue;
      if (neighbors_.add(nb, level, node)) {
        // Most lists stay past their limit once there, and the bit stays
        // set: it is read before it is written, so that the appends of all
        // threads do not take the bit set's shared lines from each other.
        if (neighbors_.count(nb, level) > m && !needs_pruning_.is_set(nb)) needs_pruning_.set(nb);
        continue;
      }
      neighbors_.get(nb, level, bb.list);
      bb.list.push_back(node);
      reselect(nb, bb.list, m, bb, bb.chosen);
      neighbors_.set(nb, level, bb.chosen);
    }
  }

  // Chooses at most m of node x's list `candidates` as seen from x, using
  // bb.pairs and bb.pruned as scratch.
  void reselect(std::uint32_t x, const std::vector<std::uint32_t>& candidates, std::size_t m,
                BuildBuffers& bb, std::vector<std::uint32_t>& out) const {
    if (candidates.size() <= m) {
      out = candidates;
      return;
    }
    const BuildDistances<D> from = from_node(x);
    ScoredNodes& pairs = bb.pairs;
    pairs.resize(candidates.size());
    // The list's nodes lie anywhere in memory: their vectors are asked for
    // a few groups ahead of their scoring.
    const std::size_t count = candidates.size();
    for (std::size_t i = 0; i < std::min(count, RESELECT_LEAD); ++i) from.prefetch(candidates[i]);
    score_in_order(from, candidates.data(), count, [&](std::size_t i, float d) {
      if (i + RESELECT_LEAD < count) from.prefetch(candidates[i + RESELECT_LEAD]);
      pairs[i] = {candidates[i], d};
    });
    detail::sort_nearest_first(pairs);
    detail::select_diverse(pairs, m, Pairs{*this}, bb.pruned, out);
  }

  // Each node's lists are chosen again from its own ids alone, so the
  // nodes are taken in any order, straight from the bit set.
  void prune_all_overflows() {
    background::for_chunks(0, input_.size(), PRUNE_GRAIN, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        if (needs_pruning_.is_set(i)) prune_node(static_cast<std::uint32_t>(i));
      }
    });
  }

  void prune_node(std::uint32_t x) {
    BuildBuffers& bb = thread_build_buffers();
    for (std::size_t l = 0; l <= levels_[x]; ++l) {
      const std::size_t m = params_.m_for_level(l);
      neighbors_.get(x, l, bb.list);
      if (bb.list.size() > m) {
        reselect(x, bb.list, m, bb, bb.chosen);
        neighbors_.set(x, l, bb.chosen);
      }
    }
  }

  // Copies the lists into the storage, whose records already hold every
  // vector, slot and level. A node's level-0 list is read before its
  // record's room, which holds part of it, is written.
  HNSWIndex into_index() {
    const std::size_t n = input_.size();
    std::vector<std::uint32_t> list, chosen;
    for (std::size_t i = 0; i < n; ++i) {
      if (i % background::CANCEL_CHECK_INTERVAL == 0) background::throw_if_cancelled();
      const auto node = static_cast<std::uint32_t>(i);
      for (std::size_t l = 0; l <= levels_[i]; ++l) {
        const std::size_t m = params_.m_for_level(l);
        neighbors_.get(node, l, list);
        if (list.size() > m) {  // only after a lost race; keep the capacity invariant
          reselect(node, list, m, thread_build_buffers(), chosen);
          list.swap(chosen);
        }
        if (l == 0) {
          // The room held the home ids of the build's list: it is cleared
          // so that the ids past the final count are zeros, as in any record.
          std::memset(storage_.node_ptr_mut(node) + NodeStorage::NEIGHBORS_OFFSET, 0,
                      storage_.max_neighbors() * sizeof(std::uint32_t));
          storage_.set_neighbors(node, list);
        } else {
          if (l == 1) storage_.allocate_upper_levels(node, levels_[i]);
          storage_.set_neighbors_at_level(node, l, list);
        }
      }
    }
    const std::uint32_t e = entry_point_.load(std::memory_order_acquire);
    std::optional<std::uint32_t> entry;
    if (e != NO_ENTRY) entry = e;
    return HNSWIndex::from_parts(std::move(storage_), entry, params_, metric_,
                                 rng_state_.load(std::memory_order_relaxed));
  }

  struct AlignedFree {
    void operator()(std::byte* p) const { ::operator delete(p, std::align_val_t{64}); }
  };

  std::size_t dimensions_;
  VectorRefs input_;
  NodeStorage storage_;  // the finished index's storage, vectors written first
  std::unique_ptr<std::byte, AlignedFree> copy_;  // SQ8 only: the input, aligned and contiguous
  VectorArray vectors_;
  NeighborStorage neighbors_;
  std::vector<std::uint8_t> levels_;
  AtomicBitVec ready_;
  AtomicBitVec needs_pruning_;
  std::atomic<std::uint32_t> entry_point_{NO_ENTRY};
  HNSWParams params_;
  Metric metric_;
  std::atomic<std::uint64_t> rng_state_;
  std::size_t seed_nodes_;  // inserted one after another before the parallel phase
};

}  // namespace

// Builds of fewer nodes leave too little free heap to be worth a walk over it.
constexpr std::size_t RELEASE_HEAP_FROM = 16384;

HNSWIndex build(std::size_t dimensions, const HNSWParams& params, Metric metric,
                bool use_quantization, VectorRefs vectors, std::size_t seed_nodes) {
  if (auto msg = params.validate()) throw HNSWError::invalid_params(*msg);
  if (use_quantization) {
    if (metric != Metric::L2) {
      throw HNSWError::invalid_params("SQ8 quantization only supports L2 distance function");
    }
    if (dimensions > compression::SQ8_MAX_DIMENSIONS) {
      throw HNSWError::invalid_params("SQ8 quantization supports at most 65,535 dimensions");
    }
  }
  if (vectors.empty()) return HNSWIndex::create(dimensions, params, metric, use_quantization);
  for (std::size_t i = 0; i < vectors.size(); ++i) validate_vector(vectors[i], dimensions);
  HNSWIndex index = types::with_marker(metric, [&](auto marker) {
    ParallelBuilder<decltype(marker)> builder(dimensions, params, metric, use_quantization, vectors,
                                              seed_nodes);
    return builder.build();
  });
  // The builder's smaller blocks went back to the heap all at once; the
  // caller's next large allocation (a batch's records) should not come on
  // top of them.
  if (vectors.size() >= RELEASE_HEAP_FROM) base::release_free_heap_pages();
  return index;
}

}  // namespace parallel

// Defined here so that index.cc need not know the builder.

HNSWIndex HNSWIndex::build_parallel_from_refs(std::size_t dimensions, const HNSWParams& params,
                                              Metric metric, bool use_quantization,
                                              VectorRefs vectors) {
  if (use_quantization && params.use_quantized_construction) {
    HNSWIndex index = new_with_sq8(dimensions, params, metric);
    std::vector<std::vector<float>> owned;
    owned.reserve(vectors.size());
    for (std::size_t i = 0; i < vectors.size(); ++i) owned.emplace_back(vectors[i].begin(), vectors[i].end());
    index.batch_insert(std::move(owned));
    return index;
  }
  return parallel::build(dimensions, params, metric, use_quantization, vectors);
}

}  // namespace ruvonex::vector::hnsw::index
