// Opens arbitrary bytes as a deletes file and tests every document. Damaged
// input may only end in the IoError of open.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scrivel/fastfield/alive_bitset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace scrivel;
  try {
    const fastfield::AliveBitSet alive =
        fastfield::AliveBitSet::open(common::SharedBytes::from_vec(std::vector<std::uint8_t>(data, data + size)));
    std::uint64_t count = 0;
    for (std::uint32_t doc = 0; doc < alive.bitset().max_value(); ++doc) count += alive.is_alive(doc) ? 1 : 0;
    if (count > alive.num_alive_docs()) __builtin_trap();
  } catch (const common::IoError&) {
  }
  return 0;
}
