#include "src/vector/store/edge_store/query_scratch.h"

namespace ruvonex::vector::store::edge_store {

ScratchPool::Lease::Lease(ScratchPool& pool) : pool_(pool) {
  {
    std::lock_guard guard(pool_.lock_);
    if (!pool_.idle_.empty()) {
      scratch_ = std::move(pool_.idle_.back());
      pool_.idle_.pop_back();
    }
  }
  if (!scratch_) scratch_ = std::make_unique<Scratch>();
}

ScratchPool::Lease::~Lease() {
  std::lock_guard guard(pool_.lock_);
  try {
    pool_.idle_.push_back(std::move(scratch_));
  } catch (...) {
    // Out of memory: the scratch is dropped instead of kept.
  }
}

}  // namespace ruvonex::vector::store::edge_store
