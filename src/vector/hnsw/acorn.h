// The two-hop neighbour expansion of the filtered search: from a node, its
// matching direct neighbours, and through each non-matching one its matching
// neighbours, at most m in all. Internal to the HNSW layer.
#pragma once

#include <cstdint>
#include <vector>

#include "src/base/function_ref.h"
#include "src/vector/hnsw/node_storage.h"
#include "src/vector/hnsw/query_buffers.h"

namespace ruvonex::vector::hnsw::acorn {

// Fills `output`; marks nothing visited. `filter` takes node ids.
void collect_matching_neighbors(const node_storage::NodeStorage& storage, std::uint32_t source_node,
                                std::uint8_t level, const query_buffers::VisitedBits& visited,
                                ruvonex::base::FunctionRef<bool(std::uint32_t)> filter,
                                std::size_t m, std::vector<std::uint32_t>& output);

}  // namespace ruvonex::vector::hnsw::acorn
