// Opens arbitrary bytes as a stored bit set and reads it every way. The only
// acceptable failure is the IoError of open on a damaged form.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scrivel/common/bitset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace scrivel::common;
  try {
    const ReadOnlyBitSet set = ReadOnlyBitSet::open(SharedBytes::from_vec(std::vector<std::uint8_t>(data, data + size)));
    std::uint64_t members = 0;
    set.for_each([&](std::uint32_t n) {
      if (!set.contains(n)) __builtin_trap();
      ++members;
    });
    if (members > set.len()) __builtin_trap();
    BitSet copy = BitSet::with_max_value(set.max_value());
    copy.intersect_update(set);
    if (copy.len() > members) __builtin_trap();
    (void)intersect_bitsets(set, set).len();
  } catch (const IoError&) {
  }
  return 0;
}
