/*
 * Scores documents against a query by summing, over the query tokens, the best dot product found
 * in the document. The two batch functions call maxsim once per document and differ only in
 * whether the loop runs on the calling thread or in TBB tasks.
 */
#include "src/vector/muvera/maxsim.h"


#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <string>

#include "src/distance/distance.h"
#include "src/vector/error/store_error.h"

namespace ruvonex::vector::muvera {

float maxsim(std::span<const TokenView> query, std::span<const TokenView> document) {
  if (document.empty()) return 0.0f;
  float total = 0.0f;
  for (std::size_t qi = 0; qi < query.size(); ++qi) {
    const TokenView q = query[qi];
    // The first score replaces this zero, so negative maxima survive: −3 and −1 give −1, not 0.
    // Scores NaN then 2 give 2, while 2 then NaN gives NaN.
    float best = 0.0f;
    for (std::size_t di = 0; di < document.size(); ++di) {
      const TokenView d = document[di];
      // Checked before each product because the kernel gets one length for both pointers. A
      // document without tokens returns before any check.
      if (d.size() != q.size()) {
        throw error::StoreError("Query token " + std::to_string(qi) + " has dimension " + std::to_string(q.size()) +
                                " but expected " + std::to_string(d.size()));
      }
      const float score = distance::dot_product(q.data(), d.data(), q.size());
      // The first token seeds the maximum; a NaN comparison takes the later value.
      if (di == 0 || !(best > score)) best = score;
    }
    total += best;
  }
  return total;
}

std::vector<float> maxsim_batch(std::span<const TokenView> query,
                                std::span<const std::vector<TokenView>> documents) {
  std::vector<float> scores(documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) scores[i] = maxsim(query, documents[i]);
  return scores;
}

std::vector<float> maxsim_batch_par(std::span<const TokenView> query,
                                    std::span<const std::vector<TokenView>> documents) {
  std::vector<float> scores(documents.size());
  // Each index is written by one task, so the results need no lock and stay in document order. TBB
  // rethrows a task's exception here; with several mismatched documents, which one is reported can
  // vary.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, documents.size()),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        scores[i] = maxsim(query, documents[i]);
                      }
                    });
  return scores;
}

}  // namespace ruvonex::vector::muvera
