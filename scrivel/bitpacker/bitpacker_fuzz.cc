// Reads arbitrary bytes as packed values of a width and range taken from the
// input, and checks that batch reads and the range filter agree with
// value-by-value reads. The harness stays within the data, as the engine's
// readers must, so any exception, crash or disagreement is a bug.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scrivel/bitpacker/bitpacker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace scrivel::bitpacker;
  if (size < 6) return 0;
  std::uint8_t bits = data[0] % 65;
  if (bits > 56 && bits < 64) bits = 64;
  const std::uint32_t lo = data[1] | (std::uint32_t{data[2]} << 8);
  const std::uint32_t width = data[3] | (std::uint32_t{data[4]} << 8);
  const std::uint8_t start = data[5];
  const Bytes packed(data + 6, size - 6);
  const std::uint64_t count = bits == 0 ? 300 : packed.size() * 8 / bits;
  if (count <= start) return 0;

  const BitUnpacker unpacker(bits);
  std::vector<std::uint64_t> values(count);
  for (std::uint32_t i = 0; i < count; ++i) values[i] = unpacker.get(i, packed);
  if (bits <= 32) {
    std::vector<std::uint32_t> batch(count - start);
    unpacker.get_batch_u32s(start, packed, batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (batch[i] != values[start + i]) __builtin_trap();
    }
  }
  const std::uint64_t scale = bits > 16 ? bits - 16 : 0;
  const ValueRange range{std::uint64_t{lo} << scale, (std::uint64_t{lo} + width) << scale};
  std::vector<std::uint32_t> ids;
  unpacker.get_ids_for_value_range(range, {start, static_cast<std::uint32_t>(count)}, packed, &ids);
  std::size_t k = 0;
  for (std::uint32_t i = start; i < count; ++i) {
    if (values[i] >= range.start && values[i] <= range.end) {
      if (k >= ids.size() || ids[k] != i) __builtin_trap();
      ++k;
    }
  }
  if (k != ids.size()) __builtin_trap();
  return 0;
}
