// Block bit packer throughput per variant (scalar, SSE2): packing and
// unpacking blocks of 128 values at several widths. Run from a Release build.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "scrivel/bitpacker/block_bitpacker.h"

namespace {

using scrivel::bitpacker::BLOCK_LEN;
using scrivel::bitpacker::BlockBitPacker;
using scrivel::bitpacker::BlockPackerImpl;
using scrivel::bitpacker::MAX_BLOCK_BYTES;

// With 128 values a block, one iteration handles 131,072 values.
constexpr std::size_t NUM_BLOCKS = 1024;

std::vector<std::uint32_t> values_of_width(unsigned bits) {
  std::mt19937 rng(bits);
  // A 32-bit shift by 32 is undefined, hence the separate case; at 13 bits the mask is 8191.
  const std::uint32_t mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1u;
  std::vector<std::uint32_t> values(NUM_BLOCKS * BLOCK_LEN);
  for (auto& v : values) v = static_cast<std::uint32_t>(rng()) & mask;
  return values;
}

// Items processed: values packed.
void BM_BlockPack(benchmark::State& state) {
  const BlockBitPacker packer(static_cast<BlockPackerImpl>(state.range(0)));
  const auto bits = static_cast<std::uint8_t>(state.range(1));
  const auto values = values_of_width(bits);
  std::vector<std::uint8_t> out(MAX_BLOCK_BYTES);
  for (auto _ : state) {
    // Each block overwrites the one before in a single buffer of the largest block size, so the
    // loop measures packing and not the filling of a large output.
    for (std::size_t b = 0; b < NUM_BLOCKS; ++b) packer.compress(values.data() + b * BLOCK_LEN, out.data(), bits);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * NUM_BLOCKS * BLOCK_LEN));
}

// Items processed: values unpacked.
void BM_BlockUnpack(benchmark::State& state) {
  const BlockBitPacker packer(static_cast<BlockPackerImpl>(state.range(0)));
  const auto bits = static_cast<std::uint8_t>(state.range(1));
  const auto values = values_of_width(bits);
  std::vector<std::uint8_t> packed(NUM_BLOCKS * MAX_BLOCK_BYTES);
  // Packed once before timing, by the same variant that unpacks. A block of 128 values takes 16 *
  // bits bytes, so blocks lie back to back: at 13 bits, block 2 starts at byte 416. The read loop
  // must use the same stride.
  for (std::size_t b = 0; b < NUM_BLOCKS; ++b) {
    packer.compress(values.data() + b * BLOCK_LEN, packed.data() + b * 16 * bits, bits);
  }
  std::array<std::uint32_t, BLOCK_LEN> out{};
  for (auto _ : state) {
    for (std::size_t b = 0; b < NUM_BLOCKS; ++b) packer.decompress(packed.data() + b * 16 * bits, out.data(), bits);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * NUM_BLOCKS * BLOCK_LEN));
}

// Registers eight pairs, each variant at four widths. The order matters: the benchmarks read the
// variant from range(0), casting it to BlockPackerImpl, and the width from range(1).
void widths(benchmark::internal::Benchmark* b) {
  for (const int impl : {0, 1}) {
    for (const int bits : {1, 7, 13, 32}) b->Args({impl, bits});
  }
}

BENCHMARK(BM_BlockPack)->Apply(widths);
BENCHMARK(BM_BlockUnpack)->Apply(widths);

}  // namespace

BENCHMARK_MAIN();
