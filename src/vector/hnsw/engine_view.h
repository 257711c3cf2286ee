// The read interface of the vector engine, as the store and the hybrid search
// see it. Hits name record slots; smaller distances are closer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace ruvonex::vector::hnsw {

struct EngineSearchResult {
  std::uint32_t slot;
  float distance;
};

// A thread-safe predicate over record slots: false for deleted records. It may
// be called from several pool threads at once and must not start an engine
// search on its own thread.
using SlotFilter = std::function<bool(std::uint32_t)>;

class VectorEngineView {
 public:
  virtual ~VectorEngineView() = default;
  virtual std::size_t len() const = 0;
  virtual std::size_t frozen_count() const = 0;
  virtual std::size_t mutable_len() const = 0;
  virtual std::size_t segment_capacity() const = 0;
  virtual std::size_t total_memory() const = 0;
  // At most k hits, nearest first. Throws the engine's error for an invalid
  // request (k = 0, ef < k, wrong dimension, non-finite or zero cosine query).
  virtual std::vector<EngineSearchResult> search(std::span<const float> query, std::size_t k, std::size_t ef) const = 0;
  // As search, admitting only slots that pass `filter`.
  virtual std::vector<EngineSearchResult> search_with_filter(std::span<const float> query, std::size_t k,
                                                             std::size_t ef, const SlotFilter& filter) const = 0;
  bool is_empty() const { return len() == 0; }
};

}  // namespace ruvonex::vector::hnsw
