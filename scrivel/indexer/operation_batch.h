// OperationBatch: what the index writer's operation channel carries, a list
// of add operations that a worker adds to its segment in order, one after
// another, before it checks its memory budget again. Up to
// OperationBatch::INLINE_CAPACITY operations are held inline, so the
// writer's batches of one document allocate no list storage.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "scrivel/indexer/segment_writer.h"

namespace scrivel::indexer {

class OperationBatch {
 public:
  static constexpr std::size_t INLINE_CAPACITY = 4;

  OperationBatch() = default;
  explicit OperationBatch(AddOperation operation) { push(std::move(operation)); }

  // Appends the operation; past the inline room every operation moves to
  // heap storage.
  void push(AddOperation operation) {
    if (spilled_.empty() && size_ < INLINE_CAPACITY) {
      inline_[size_++] = std::move(operation);
      return;
    }
    if (spilled_.empty()) {
      spilled_.reserve(2 * INLINE_CAPACITY);
      for (std::size_t i = 0; i < size_; ++i) spilled_.push_back(std::move(inline_[i]));
    }
    spilled_.push_back(std::move(operation));
    ++size_;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Whether the operations are held without heap storage.
  bool is_inline() const { return spilled_.empty(); }
  // The operations in the order they were pushed.
  std::span<const AddOperation> operations() const {
    return spilled_.empty() ? std::span<const AddOperation>(inline_.data(), size_)
                            : std::span<const AddOperation>(spilled_);
  }

 private:
  std::array<AddOperation, INLINE_CAPACITY>
      inline_;                         // the first size_ entries, while spilled_ is empty
  std::vector<AddOperation> spilled_;  // every operation once there are more than fit inline
  std::size_t size_ = 0;
};

}  // namespace scrivel::indexer
