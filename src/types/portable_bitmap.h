// The portable serialization of roaring bitmaps, as the database files
// store slot sets.
//
// decode_portable_bitmap checks the whole serialization (container count and
// sizes against the bytes given, ascending keys and values, non-overlapping
// runs, bitset cardinalities) before the roaring library sees a byte, because
// the library trusts what it deserializes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/types/roaring.h"

namespace ruvonex::types {

// The portable serialization of bitmap, appended to *out.
void append_portable_bitmap(const RoaringBitmap& bitmap, std::vector<std::uint8_t>* out);
std::vector<std::uint8_t> portable_bitmap_bytes(const RoaringBitmap& bitmap);

// The bitmap serialized at the start of bytes (bytes after it are ignored),
// or nothing when the bytes are not a valid portable serialization.
std::optional<RoaringBitmap> decode_portable_bitmap(std::span<const std::uint8_t> bytes);

// The slots of bitmap in ascending order.
std::vector<std::uint32_t> bitmap_to_vector(const RoaringBitmap& bitmap);

}  // namespace ruvonex::types
