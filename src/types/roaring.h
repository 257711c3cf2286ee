// RoaringBitmap: the compressed bitmap of unsigned 32-bit numbers (slots)
// used for the deleted and dirty sets and the metadata index.
//
// The CRoaring C++ class is `::Roaring` up to release 0.2 and
// `roaring::Roaring` from 0.3 on; this alias is the one place that knows.
// Code uses the member functions both releases share (add, remove, contains,
// cardinality, isEmpty, &=, |=, -=, ==, iteration, getSizeInBytes, write,
// readSafe).
#pragma once

#include <roaring/roaring.hh>
#include <roaring/roaring_version.h>

namespace ruvonex::types {

#if ROARING_VERSION_MAJOR == 0 && ROARING_VERSION_MINOR < 3
using RoaringBitmap = ::Roaring;
#else
using RoaringBitmap = ::roaring::Roaring;
#endif

}  // namespace ruvonex::types
