// Bit packer throughput: packing, batch unpacking, single reads and the range
// filter, over one million values per width. Run from a Release build.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "scrivel/bitpacker/bitpacker.h"

namespace {

using scrivel::bitpacker::BitPacker;
using scrivel::bitpacker::BitUnpacker;

// A power of two, 1,048,576, and so a multiple of 8: at any width the values fill whole bytes, for
// example 917,504 bytes at 7 bits.
constexpr std::size_t NUM_VALUES = 1 << 20;

// The width is also the seed, so a given width gets the same values in every benchmark and every
// run.
std::vector<std::uint64_t> values_of_width(unsigned bits) {
  std::mt19937_64 rng(bits);
  // Shifting a 64-bit value by 64 is undefined, so the full width has its own case; at 7 bits the
  // mask is 127.
  const std::uint64_t mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
  std::vector<std::uint64_t> values(NUM_VALUES);
  for (auto& v : values) v = rng() & mask;
  return values;
}

std::vector<std::uint8_t> pack(const std::vector<std::uint64_t>& values, std::uint8_t bits) {
  std::vector<std::uint8_t> out;
  // Eight bytes a value is what the widest case needs, so narrower widths pack without the buffer
  // growing inside BM_Pack's timed loop.
  out.reserve(values.size() * 8);
  BitPacker packer;
  for (const std::uint64_t v : values) packer.write(v, bits, out);
  // Has to follow the last write and precede any use of the bytes, as this call ends the packed
  // output.
  packer.close(out);
  return out;
}

// Bytes processed: the packed bytes written.
void BM_Pack(benchmark::State& state) {
  const auto bits = static_cast<std::uint8_t>(state.range(0));
  const auto values = values_of_width(bits);
  std::size_t packed = 0;
  for (auto _ : state) {
    const auto out = pack(values, bits);
    // The input is the same in every iteration, so the size from the last one stands for all of
    // them below.
    packed = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packed));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * NUM_VALUES));
}

// Bytes processed: the 32-bit values produced.
void BM_UnpackBatch(benchmark::State& state) {
  const auto bits = static_cast<std::uint8_t>(state.range(0));
  const auto packed = pack(values_of_width(bits), bits);
  const BitUnpacker unpacker(bits);
  // The output elements have 32 bits, which is why this benchmark is registered for widths up to
  // 32 only.
  std::vector<std::uint32_t> out(NUM_VALUES);
  for (auto _ : state) {
    unpacker.get_batch_u32s(0, packed, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * NUM_VALUES * 4));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * NUM_VALUES));
}

void BM_GetEach(benchmark::State& state) {
  const auto bits = static_cast<std::uint8_t>(state.range(0));
  const auto packed = pack(values_of_width(bits), bits);
  const BitUnpacker unpacker(bits);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    // Adding up the results gives each read a use, so the compiler can't drop the calls.
    for (std::uint32_t i = 0; i < NUM_VALUES; ++i) sum += unpacker.get(i, packed);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * NUM_VALUES * 8));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * NUM_VALUES));
}

// A range that keeps about a quarter of the values.
void BM_RangeFilter(benchmark::State& state) {
  const auto bits = static_cast<std::uint8_t>(state.range(0));
  const auto packed = pack(values_of_width(bits), bits);
  const BitUnpacker unpacker(bits);
  // Registered widths end at 32, so the shift needs no case for 64. At 7 bits top is 127 and the
  // range runs from 31 to 63.
  const std::uint64_t top = (1ull << bits) - 1;
  std::vector<std::uint32_t> ids;
  for (auto _ : state) {
    unpacker.get_ids_for_value_range({top / 4, top / 2}, {0, NUM_VALUES}, packed, &ids);
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * NUM_VALUES));
}

}  // namespace

BENCHMARK(BM_Pack)->Arg(1)->Arg(7)->Arg(13)->Arg(20)->Arg(32)->Arg(56)->Arg(64);
BENCHMARK(BM_UnpackBatch)->Arg(1)->Arg(7)->Arg(13)->Arg(20)->Arg(32);
BENCHMARK(BM_GetEach)->Arg(7)->Arg(20)->Arg(56)->Arg(64);
BENCHMARK(BM_RangeFilter)->Arg(7)->Arg(20)->Arg(32);

BENCHMARK_MAIN();
