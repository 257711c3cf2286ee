#include "src/vector/hnsw/query_buffers.h"

#include "src/vector/hnsw/error.h"

namespace ruvonex::vector::hnsw::query_buffers {
namespace {

thread_local SearchWorkset QUERY_WORKSET;
thread_local bool workset_borrowed = false;

// Distance order, NaN greatest; node id settles ties so results are repeatable.
bool by_distance(const Candidate& a, const Candidate& b) { return a < b; }

}  // namespace

WorksetGuard::WorksetGuard() {
  if (workset_borrowed) {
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
  finalized.swap(accepted.items);
  accepted.items.clear();
  const std::size_t e = std::min(finalized.size(), limit);
  if (finalized.size() > 4 * e) {
    std::nth_element(finalized.begin(), finalized.begin() + static_cast<std::ptrdiff_t>(e),
                     finalized.end(), by_distance);
    finalized.resize(e);
  }
  std::sort(finalized.begin(), finalized.end(), by_distance);
  if (finalized.size() > e) finalized.resize(e);
  out.reserve(e);
  for (const Candidate& c : finalized) out.emplace_back(c.node_id, c.distance);
  finalized.clear();
}

}  // namespace ruvonex::vector::hnsw::query_buffers
