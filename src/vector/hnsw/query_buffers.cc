/*
 * Keeps one search workset per thread, lent to one guard at a time, and turns a finished search's
 * accepted heap into a sorted result list.
 */
#include "src/vector/hnsw/query_buffers.h"

#include "src/vector/hnsw/error.h"

namespace ruvonex::vector::hnsw::query_buffers {
namespace {

thread_local SearchWorkset QUERY_WORKSET;
thread_local bool workset_borrowed = false;

}  // namespace

WorksetGuard::WorksetGuard() {
  if (workset_borrowed) {
    // Throwing here runs no destructor, so the outer guard's flag stays set.
    throw HNSWError::internal("search workset already borrowed on this thread");
  }
  workset_borrowed = true;
  ws_ = &QUERY_WORKSET;
}

WorksetGuard::~WorksetGuard() { workset_borrowed = false; }

void SearchWorkset::finalize(std::size_t limit, std::vector<std::pair<std::uint32_t, float>>& out) {
  out.clear();
  if (limit == 0 || accepted.empty()) {
    accepted.clear();
    return;
  }
  // Swapping avoids a copy, and both vectors keep allocated room for later searches.
  finalized.swap(accepted.items);
  accepted.items.clear();
  keep_least_sorted(finalized, limit);
  out.reserve(finalized.size());
  for (const Candidate& c : finalized) out.emplace_back(c.node_id, c.distance);
  finalized.clear();
}

}  // namespace ruvonex::vector::hnsw::query_buffers
