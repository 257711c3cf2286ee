// StoreInfo: the statistics record that VectorStore::info() gathers.
#pragma once

#include <cstdint>

#include "src/types/metric.h"

namespace ruvonex::vector::store::accessors {

struct StoreInfo {
  std::uint64_t vector_count = 0;             // live records
  std::uint64_t deleted_count = 0;            // tombstoned slots not yet compacted away
  std::uint64_t dimensions = 0;               // 0 while unknown
  types::Metric metric = types::Metric::L2;
  std::uint64_t frozen_segment_count = 0;     // 0 without an engine view
  std::uint64_t mutable_segment_vectors = 0;  // 0 without an engine view
  std::uint64_t vector_bytes = 0;             // 4 bytes per component of every live vector
  std::uint64_t graph_bytes = 0;              // the view's memory beyond vector_bytes
  std::uint64_t total_memory_bytes = 0;       // vector_bytes + graph_bytes
  std::uint64_t wal_entries = 0;              // 0 for an in-memory store
  bool is_persistent = false;
  std::uint64_t hnsw_m = 0;
  std::uint64_t hnsw_ef_construction = 0;
  std::uint64_t hnsw_ef_search = 0;
  bool quantization = false;
  std::uint64_t segment_capacity = 0;         // 0 without an engine view
};

}  // namespace ruvonex::vector::store::accessors
