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
  const std::uint64_t words = common::num_buckets(max_value);
  if (len - 4 != words * 8) {
    throw IoError(IoErrorKind::InvalidData, "deletes file of " + std::to_string(len) + " bytes for " +
                                                std::to_string(max_value) + " documents needs " +
                                                std::to_string(4 + words * 8));
  }
  return from_bitset(common::ReadOnlyBitSet::open(std::move(bytes)));
}

AliveBitSet AliveBitSet::from_bitset(common::ReadOnlyBitSet bitset) {
  const std::uint64_t alive = bitset.len();
  return AliveBitSet(alive, std::move(bitset));
}

}  // namespace scrivel::fastfield
