// Sequential batch insertion: store every vector first, then link the nodes
// one after another. Used to build SQ8 graphs with quantized construction, so
// that SQ8 training sees the batch's first vectors before any search runs.
#include <tbb/parallel_for.h>

#include "src/vector/hnsw/index.h"

namespace ruvonex::vector::hnsw::index {

std::vector<std::uint32_t> HNSWIndex::batch_insert(std::vector<std::vector<float>> vectors) {
  if (vectors.empty()) return {};
  const std::size_t dims = storage_.dimensions();
  tbb::parallel_for(std::size_t{0}, vectors.size(),
                    [&](std::size_t i) { validate_vector(vectors[i], dims); });

  std::vector<std::uint32_t> ids;
  std::vector<std::uint8_t> levels;
  ids.reserve(vectors.size());
  levels.reserve(vectors.size());
  std::optional<std::pair<std::uint32_t, std::uint8_t>> highest;
  for (const auto& v : vectors) {
    const auto [node, level] = store_new_node(v);
    ids.push_back(node);
    levels.push_back(level);
    if (!entry_point_) entry_point_ = node;
    if (!highest || level > highest->second) highest = {node, level};
  }
  if (storage_.len() == 1) return ids;

  const std::uint32_t entry = *entry_point_;
  std::vector<float> q(dims);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::uint32_t node = ids[i];
    if (node == entry) continue;
    if (!storage_.get_dequantized_into(node, q.data())) throw HNSWError::vector_not_found(node);
    link_node(node, levels[i], q, entry, true);
  }
  if (highest && highest->second > storage_.level(*entry_point_)) entry_point_ = highest->first;
  return ids;
}

}  // namespace ruvonex::vector::hnsw::index
