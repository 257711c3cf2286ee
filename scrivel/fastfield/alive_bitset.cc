/*
 * Turns the bytes of a deletes file into an AliveBitSet after checking that they fit the document
 * count in their header. Once open() accepts them, from_bitset() counts the set bits and keeps the
 * total beside the set.
 */
#include "scrivel/fastfield/alive_bitset.h"

#include <string>

#include "src/base/endian.h"

namespace scrivel::fastfield {

using common::IoError;
using common::IoErrorKind;

AliveBitSet AliveBitSet::open(common::SharedBytes bytes) {
  const std::uint64_t len = bytes.len();
  if (len < 4) throw IoError(IoErrorKind::InvalidData, "deletes file of " + std::to_string(len) + " bytes");
  const auto max_value = ruvonex::base::load_le<std::uint32_t>(bytes.data());
  // For max_value 100 this is 2, so the file must have 4 + 16 = 20 bytes.
  const std::uint64_t words = common::num_buckets(max_value);
  if (len - 4 != words * 8) {
    throw IoError(IoErrorKind::InvalidData, "deletes file of " + std::to_string(len) + " bytes for " +
                                                std::to_string(max_value) + " documents needs " +
                                                std::to_string(4 + words * 8));
  }
  // The writer leaves the bits past max_value clear; one set there would
  // count a document the segment does not have.
  if (const std::uint32_t used = max_value % 64; used != 0) {
    // For 100 documents, used is 36 and the upper 28 bits must be zero. A multiple of 64 has no
    // spare bits, and 0 has no last word to load.
    const auto last = ruvonex::base::load_le<std::uint64_t>(bytes.data() + 4 + (words - 1) * 8);
    if ((last >> used) != 0) {
      throw IoError(IoErrorKind::InvalidData, "deletes file for " + std::to_string(max_value) +
                                                  " documents marks numbers at or past its end");
    }
  }
  return from_bitset(common::ReadOnlyBitSet::open(std::move(bytes)));
}

AliveBitSet AliveBitSet::from_bitset(common::ReadOnlyBitSet bitset) {
  // Counted before the move, which may leave the set without its words.
  const std::uint64_t alive = bitset.len();
  return AliveBitSet(alive, std::move(bitset));
}

}  // namespace scrivel::fastfield
