// The one-byte code of a field's length in a document. Ids below 40 stand for
// themselves; above, each group of 8 ids doubles the step, so 256 ids reach
// 2,013,265,944 while short fields, where BM25 is most sensitive, stay exact.
#pragma once

#include <array>
#include <cstdint>

namespace scrivel::fieldnorm {

// value(id) = id below 40, else 24 + (8 + (id - 40) % 8) * 2^((id - 40) / 8 + 1).
inline constexpr std::array<std::uint32_t, 256> FIELD_NORMS_TABLE = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t id = 0; id < 256; ++id) {
    table[id] = id < 40 ? id : 24 + ((8 + (id - 40) % 8) << ((id - 40) / 8 + 1));
  }
  return table;
}();

// The largest id whose value does not exceed `count`.
std::uint8_t fieldnorm_to_id(std::uint32_t count);

constexpr std::uint32_t id_to_fieldnorm(std::uint8_t id) { return FIELD_NORMS_TABLE[id]; }

}  // namespace scrivel::fieldnorm
