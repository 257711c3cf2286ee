// Token vectors as the multi-vector code passes them: views of rows of floats
// owned elsewhere.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace ruvonex::vector::muvera {

using TokenView = std::span<const float>;

// Views of owned token vectors, in order; they live as long as `tokens`.
inline std::vector<TokenView> token_views(const std::vector<std::vector<float>>& tokens) {
  return {tokens.begin(), tokens.end()};
}

// Throws StoreError "Token {} has dimension {} but expected {}" for the first
// token whose length is not `dim`.
void check_token_dimensions(std::span<const TokenView> tokens, std::size_t dim);

}  // namespace ruvonex::vector::muvera
