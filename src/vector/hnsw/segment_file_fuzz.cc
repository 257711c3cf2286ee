// Reads arbitrary bytes as a segment file and uses what loads. The first
// input byte picks the file: the rest of the input alone, or one of a few
// valid small segment files (full precision with upper levels, cosine, SQ8)
// either overwritten with the rest of the input at an offset the next two
// bytes give, or cut there and continued with it. The only acceptable
// failure is the HNSWError of a refused file; a segment that loads keeps
// every list within its nodes, and plain and filtered searches run on it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "src/base/base_testing.h"
#include "src/base/mapping.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/files_testing.h"
#include "src/vector/hnsw/segment.h"
#include "src/vector/hnsw/segment_persistence.h"

namespace {

using namespace ruvonex::vector::hnsw;
namespace base = ruvonex::base;
using node_storage::Mapping;
using node_storage::NodeStorage;
using ruvonex::types::Metric;
using segment::FrozenSegment;
using segment::MutableSegment;

// A segment of `count` vectors of `dimensions` components, as its file.
std::vector<std::byte> segment_file(std::size_t dimensions, std::size_t count, Metric metric, bool sq8) {
  ruvonex::types::HNSWParams params;
  params.m = 4;
  params.ef_construction = 16;
  params.ml = 0.7f;  // about a quarter of the nodes get upper levels
  MutableSegment segment = sq8 ? MutableSegment::new_quantized(dimensions, params, metric)
                               : MutableSegment::with_capacity(dimensions, params, metric, count);
  std::vector<float> v(dimensions);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < dimensions; ++j) v[j] = static_cast<float>((i * 7 + j * 3) % 11) - 4.5f;
    segment.insert_with_slot(v, static_cast<std::uint32_t>(10 * i + 1));
  }
  const base::testing::TempDir dir;
  const auto path = dir / "segment_7.bin";
  FrozenSegment::from_mutable(std::move(segment), 7).save(path);
  return testing::read_all(path);
}

const std::vector<std::vector<std::byte>>& valid_files() {
  static const std::vector<std::vector<std::byte>> files = {
      segment_file(3, 40, Metric::L2, false),
      segment_file(5, 24, Metric::Cosine, false),
      segment_file(8, 30, Metric::L2, true),
  };
  return files;
}

std::vector<std::byte> input_file(const std::uint8_t* data, std::size_t size) {
  const auto* rest = reinterpret_cast<const std::byte*>(data) + 1;
  const auto& valid = valid_files();
  const std::size_t op = data[0] % 3;
  if (op == 0 || size < 3) return {rest, rest + (size - 1)};
  std::vector<std::byte> file = valid[data[0] / 3 % valid.size()];
  const std::size_t at = (data[1] | std::size_t{data[2]} << 8) % (file.size() + 1);
  const std::span<const std::byte> patch(rest + 2, size - 3);
  if (op == 1) {
    if (file.size() < at + patch.size()) file.resize(at + patch.size());
    std::copy(patch.begin(), patch.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
  } else {
    file.resize(at);
    file.insert(file.end(), patch.begin(), patch.end());
  }
  return file;
}

void use(const FrozenSegment& segment) {
  const NodeStorage& s = segment.index().storage();
  const std::size_t len = s.len();
  if (segment.entry_point() ? *segment.entry_point() >= len : len > 0) std::abort();
  for (std::uint32_t n = 0; n < len; ++n) {
    const std::size_t levels = s.upper_neighbors().upper_level_count(n);
    for (std::size_t l = 0; l <= levels; ++l) {
      const node_storage::NeighborList list = s.neighbors_at_level_cow(n, l);
      for (std::uint32_t id : list.ids()) {
        if (id >= len) std::abort();
      }
    }
    s.slot(n);
    s.level(n);
  }
  // Searches cost in proportion to the dimensions, which a small file can
  // set high without holding a node.
  const std::size_t d = s.dimensions();
  if (d == 0 || d > 4096) return;
  std::vector<float> query(d);
  for (std::size_t j = 0; j < d; ++j) query[j] = static_cast<float>(j % 5) - 1.5f;
  if (segment.search(query, 5, 16).size() > 5) std::abort();
  const auto odd = [](std::uint32_t slot) { return slot % 2 == 1; };
  for (const auto& hit : segment.search_with_filter(query, 3, 8, odd)) {
    if (hit.slot % 2 != 1) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<std::byte> bytes = input_file(data, size);
  // Read from a page-aligned copy, as from a mapping of the file.
  auto copy = std::make_shared<const base::ReadOnlyMapping>(base::ReadOnlyMapping::copy_of(bytes));
  const Mapping file{copy, copy->data(), copy->size()};
  try {
    use(segment_persistence::read_segment(file, "segment_7.bin"));
  } catch (const HNSWError&) {
  }
  return 0;
}
