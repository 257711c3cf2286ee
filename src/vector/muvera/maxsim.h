// MaxSim: the late-interaction similarity of a query token set and a document
// token set. For each query token, in order, the largest dot product with any
// document token; the sum of these in single precision. A document without
// tokens scores 0.
//
// Dot products use the dispatched distance kernel, whose fixed summation
// order makes every score reproducible. Every query token must have the
// length of every document token; a mismatch throws StoreError "Query token
// {} has dimension {} but expected {}".
#pragma once

#include <span>
#include <vector>

#include "src/vector/muvera/tokens.h"

namespace ruvonex::vector::muvera {

float maxsim(std::span<const TokenView> query, std::span<const TokenView> document);

// One score per document, in document order, computed on the calling thread.
std::vector<float> maxsim_batch(std::span<const TokenView> query,
                                std::span<const std::vector<TokenView>> documents);

// The same scores, computed in parallel on the process-wide work-stealing pool.
std::vector<float> maxsim_batch_par(std::span<const TokenView> query,
                                    std::span<const std::vector<TokenView>> documents);

}  // namespace ruvonex::vector::muvera
