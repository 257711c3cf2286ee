// Test helper: FST bytes laid out by hand.
#pragma once

#include <cstdint>
#include <vector>

namespace scrivel::fst {

// Header (version, type 0), the given node bytes, footer (keys, root address).
inline std::vector<std::uint8_t> fst_bytes(std::uint64_t version,
                                           const std::vector<std::uint8_t>& nodes,
                                           std::uint64_t keys, std::uint64_t root) {
  std::vector<std::uint8_t> out(16, 0);
  out[0] = static_cast<std::uint8_t>(version);
  for (const std::uint8_t b : nodes) out.push_back(b);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(keys >> (8 * i)));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(root >> (8 * i)));
  return out;
}

}  // namespace scrivel::fst
