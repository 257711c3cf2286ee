/*
 * Checks the graph parameters in a fixed order and reports only the first failure.
 */
#include "src/types/hnsw_params.h"

namespace ruvonex::types {

std::optional<std::string> HNSWParams::validate() const {
  if (m == 0) return "M must be greater than 0";
  if (ef_construction < m) return "ef_construction must be >= M";
  // Written as a negation so that NaN is refused too.
  if (!(ml > 0.0f)) return "ml must be greater than 0";
  if (max_level == 0) return "max_level must be greater than 0";
  return std::nullopt;
}

}  // namespace ruvonex::types
