#include "scrivel/fieldnorm/code.h"

#include <algorithm>

namespace scrivel::fieldnorm {

std::uint8_t fieldnorm_to_id(std::uint32_t count) {
  // value(0) is 0, so the first value above the count is never the first.
  const auto above = std::upper_bound(FIELD_NORMS_TABLE.begin(), FIELD_NORMS_TABLE.end(), count);
  return static_cast<std::uint8_t>(above - FIELD_NORMS_TABLE.begin() - 1);
}

}  // namespace scrivel::fieldnorm
