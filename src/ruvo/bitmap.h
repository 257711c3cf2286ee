// Slot sets as roaring bitmaps, and their portable serialization.
//
// decode_portable_bitmap checks the whole serialization (container count and
// sizes against the bytes given, ascending keys and values, non-overlapping
// runs, bitset cardinalities) before the roaring library sees a byte, because
// the library trusts what it deserializes.
#pragma once

#include <roaring/roaring.hh>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace roaring {}  // the class lives here in newer releases of the library

namespace ruvonex::ruvo {

namespace detail {
using namespace ::roaring;
using RoaringBitmap = Roaring;
}  // namespace detail

using Bitmap = detail::RoaringBitmap;

// The portable serialization of bitmap, appended to *out.
void append_portable_bitmap(const Bitmap& bitmap, std::vector<std::uint8_t>* out);
std::vector<std::uint8_t> portable_bitmap_bytes(const Bitmap& bitmap);

// The bitmap serialized at the start of bytes (bytes after it are ignored),
// or nothing when the bytes are not a valid portable serialization.
std::optional<Bitmap> decode_portable_bitmap(std::span<const std::uint8_t> bytes);

// The slots of bitmap in ascending order.
std::vector<std::uint32_t> bitmap_to_vector(const Bitmap& bitmap);

}  // namespace ruvonex::ruvo
