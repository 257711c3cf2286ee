/*
 * Checks token lengths in order and throws at the first mismatch, naming its zero-based position;
 * an empty list passes, whatever the dimension.
 */
#include "src/vector/muvera/tokens.h"

#include <string>

#include "src/vector/error/store_error.h"

namespace ruvonex::vector::muvera {

void check_token_dimensions(std::span<const TokenView> tokens, std::size_t dim) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].size() != dim) {
      throw error::StoreError("Token " + std::to_string(i) + " has dimension " + std::to_string(tokens[i].size()) +
                              " but expected " + std::to_string(dim));
    }
  }
}

}  // namespace ruvonex::vector::muvera
