// Breadth-first renumbering of a finished graph for cache locality.
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "src/vector/hnsw/background_team.h"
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
    // The records move only after the walk: a cancelled background merge
    // stops here with the graph as it was.
    if (order.size() % background::CANCEL_CHECK_INTERVAL == 0) background::throw_if_cancelled();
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
  background::throw_if_cancelled();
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
  constexpr std::uint32_t UNSEEN = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> mapping(n, UNSEEN);
  for (std::size_t i = 0; i < n; ++i) {
    if (order[i] >= n || mapping[order[i]] != UNSEEN) {
      throw HNSWError::internal("Reorder needs each node exactly once");
    }
    mapping[order[i]] = static_cast<std::uint32_t>(i);
  }

  if (n != 0 && node_size_ > (std::numeric_limits<std::size_t>::max() / 2) / n) {
    throw HNSWError::internal("Invalid layout for reorder: " + std::to_string(n) + " nodes of " +
                              std::to_string(node_size_) + " bytes");
  }
  // Everything that allocates comes before the records move, so that a
  // failure leaves the storage as it was.
  auto permuted = [&](const auto& list) {
    auto out = list;
    for (std::size_t i = 0; i < n && i < list.size(); ++i) {
      if (order[i] < list.size()) out[i] = list[order[i]];
    }
    return out;
  };
  auto norms = permuted(norms_);
  auto self_dots = permuted(self_dots_);
  auto sq8_sums = permuted(sq8_sums_);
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

  if (is_mapped() || capacity_ != n || block_shared()) {
    // A mapping is read-only, a block with spare room is trimmed to the
    // nodes, and a block another holder reads stays as it is: the records
    // move into a new owned block.
    const std::size_t bytes = n * node_size_;
    std::shared_ptr<std::byte> block;
    if (bytes > 0) {
      try {
        block = new_block(bytes);
      } catch (const std::bad_alloc&) {
        throw HNSWError::internal("Allocation failed for reorder: " + std::to_string(bytes) + " bytes");
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(block.get() + i * node_size_, record(order[i]), node_size_);
    }
    release();
    block_ = std::move(block);
    base_ = block_.get();
    capacity_ = n;
  } else {
    // Owned records move within their block, one cycle of the permutation
    // at a time, so that the storage never exists twice.
    std::vector<bool> placed(n, false);
    std::vector<std::byte> held(node_size_);
    for (std::size_t start = 0; start < n; ++start) {
      if (placed[start]) continue;
      std::memcpy(held.data(), record(static_cast<std::uint32_t>(start)), node_size_);
      for (std::size_t at = start;;) {
        placed[at] = true;
        const std::size_t from = order[at];
        std::byte* rec = base_ + at * node_size_;
        if (from == start) {
          std::memcpy(rec, held.data(), node_size_);
          break;
        }
        std::memcpy(rec, base_ + from * node_size_, node_size_);
        at = from;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::byte* rec = base_ + i * node_size_;
    std::uint16_t count;
    std::memcpy(&count, rec, sizeof count);
    const std::size_t c = count < max_neighbors_ ? count : max_neighbors_;
    auto* ids = reinterpret_cast<std::uint32_t*>(rec + NEIGHBORS_OFFSET);
    for (std::size_t k = 0; k < c; ++k) ids[k] = mapping[ids[k]];
  }
  norms_ = std::move(norms);
  self_dots_ = std::move(self_dots);
  sq8_sums_ = std::move(sq8_sums);
  upper_ = UpperNeighborsStorage();
  *upper_.owned() = std::move(new_upper);
  return mapping;
}

}  // namespace ruvonex::vector::hnsw::node_storage
