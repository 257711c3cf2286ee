// The storage engine's slot sets: the shared roaring bitmap and its
// portable serialization, under the names the engine uses.
#pragma once

#include "src/types/portable_bitmap.h"
#include "src/types/roaring.h"

namespace ruvonex::ruvo {

using Bitmap = types::RoaringBitmap;

using types::append_portable_bitmap;
using types::bitmap_to_vector;
using types::decode_portable_bitmap;
using types::portable_bitmap_bytes;

}  // namespace ruvonex::ruvo
