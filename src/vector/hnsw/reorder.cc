// Breadth-first renumbering of a finished graph for cache locality.
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <string>

#include "src/base/huge_pages.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/node_storage.h"

namespace ruvonex::vector::hnsw::node_storage {

std::vector<std::uint32_t> NodeStorage::reorder_bfs(std::uint32_t entry) {
  const std::size_t n = len_;
  std::vector<std::uint32_t> order;
  order.reserve(n);
  std::vector<bool> visited(n, false);
  std::deque<std::uint32_t> queue;
  if (entry < n) {
    queue.push_back(entry);
    visited[entry] = true;
  }
  while (!queue.empty()) {
    const std::uint32_t u = queue.front();
    queue.pop_front();
    order.push_back(u);
    for (std::uint32_t w : neighbors(u)) {
      if (w < n && !visited[w]) {
        visited[w] = true;
        queue.push_back(w);
      }
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (!visited[j]) order.push_back(static_cast<std::uint32_t>(j));
  }
  return apply_reorder(order);
}

std::vector<std::uint32_t> NodeStorage::apply_reorder(std::span<const std::uint32_t> order) {
  const std::size_t n = len_;
  if (order.size() != n) throw HNSWError::internal("Reorder needs one entry per node");
  const UpperNeighborsStorage::Owned* old_upper = upper_.owned();
  if (old_upper == nullptr) {
    const UpperNeighborsMmap& m = *upper_.mapped();
    if (m.nodes_with_upper > 0) {
      throw HNSWError::internal("Cannot take ownership of mmap-backed upper neighbors");
    }
  }
  std::vector<std::uint32_t> mapping(n);
  for (std::size_t i = 0; i < n; ++i) mapping[order[i]] = static_cast<std::uint32_t>(i);

  if (n != 0 && node_size_ > (std::numeric_limits<std::size_t>::max() / 2) / n) {
    throw HNSWError::internal("Invalid layout for reorder: " + std::to_string(n) + " nodes of " +
                              std::to_string(node_size_) + " bytes");
  }
  const std::size_t bytes = n * node_size_;
  std::byte* block = nullptr;
  if (bytes > 0) {
    try {
      block = base::allocate_zeroed_pages(bytes);
    } catch (const std::bad_alloc&) {
      throw HNSWError::internal("Allocation failed for reorder: " + std::to_string(bytes) + " bytes");
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::byte* rec = block + i * node_size_;
    std::memcpy(rec, record(order[i]), node_size_);
    std::uint16_t count;
    std::memcpy(&count, rec, sizeof count);
    const std::size_t c = count < max_neighbors_ ? count : max_neighbors_;
    auto* ids = reinterpret_cast<std::uint32_t*>(rec + NEIGHBORS_OFFSET);
    for (std::size_t k = 0; k < c; ++k) ids[k] = mapping[ids[k]];
  }
  auto permute = [&](auto& list) {
    if (list.empty()) return;
    auto copy = list;
    for (std::size_t i = 0; i < n && i < copy.size(); ++i) {
      if (order[i] < copy.size()) list[i] = copy[order[i]];
    }
  };
  permute(norms_);
  permute(self_dots_);
  permute(sq8_sums_);
  UpperNeighborsStorage::Owned new_upper;
  if (old_upper != nullptr) {
    new_upper.reserve(old_upper->size());
    for (const auto& [old_id, lists] : *old_upper) {
      auto& dst = new_upper[mapping[old_id]];
      dst = lists;
      for (auto& l : dst) {
        for (auto& id : l) id = mapping[id];
      }
    }
  }
  release();
  base_ = block;
  capacity_ = n;
  upper_ = UpperNeighborsStorage();
  *upper_.owned() = std::move(new_upper);
  return mapping;
}

}  // namespace ruvonex::vector::hnsw::node_storage
