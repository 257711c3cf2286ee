// The AVX2 form of the in-place range filter; call only where AVX2 is present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace scrivel::bitpacker {

// Filters the first values.size() / 8 * 8 values; returns how many ids it
// wrote. The caller filters the remainder.
std::size_t filter_vec_avx2(std::uint32_t lo, std::uint32_t hi, std::uint32_t id_offset,
                            std::span<std::uint32_t> values);

}  // namespace scrivel::bitpacker
