// Size estimates of combined doc sets, from their members' estimates and the
// segment's alive-document count.
#pragma once

#include <cstdint>
#include <span>

namespace scrivel::query::size_hint {

// Assumes independent members; never above the smallest member hint.
std::uint32_t estimate_intersection(std::span<const std::uint32_t> hints, std::uint32_t num_docs);
// Never above num_docs.
std::uint32_t estimate_union(std::span<const std::uint32_t> hints, std::uint32_t num_docs);

}  // namespace scrivel::query::size_hint
