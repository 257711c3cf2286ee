// Two checks on arbitrary bytes, chosen by the first byte:
//  - even: the bytes are opened as an FST and read every way the engine
//    reads one (lookups, full and bounded streams); opening may fail and
//    reads of damaged nodes may throw scrivel::fst::Error, nothing else;
//  - odd: the bytes, cut at 0x00, are keys; the FST built from them must
//    give back exactly those keys and values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "scrivel/fst/fst.h"

namespace {

using scrivel::fst::Error;
using scrivel::fst::Fst;
using scrivel::fst::MapBuilder;

// A stream over a damaged FST can hold exponentially many paths; a few
// thousand keys are enough to walk every node kind.
constexpr int MAX_ITEMS = 4096;

void read_everything(const std::uint8_t* data, std::size_t size) {
  try {
    const Fst fst(std::vector<std::uint8_t>(data, data + size));
    const std::span<const std::uint8_t> in(data, size);
    for (std::size_t n = 0; n <= 8 && n <= size; ++n) (void)fst.get(in.subspan(size - n));
    auto all = fst.range().into_stream();
    for (int i = 0; i < MAX_ITEMS && all.next(); ++i) {
    }
    const std::size_t cut = size / 2;
    auto bounded = fst.range().gt(in.subspan(0, std::min<std::size_t>(cut, 6)))
                       .le(in.subspan(cut, std::min<std::size_t>(size - cut, 6)))
                       .into_stream();
    for (int i = 0; i < MAX_ITEMS && bounded.next(); ++i) {
    }
  } catch (const Error&) {
  }
}

void round_trip(const std::uint8_t* data, std::size_t size) {
  std::map<std::string, std::uint64_t> keys;
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      keys[cur] = i * 2654435761u;
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  keys[cur] = size;
  MapBuilder b = MapBuilder::memory();
  for (const auto& [k, v] : keys) b.insert(k, v);
  const Fst fst(b.into_inner());
  for (const auto& [k, v] : keys) {
    if (fst.get(k) != v) std::abort();
  }
  auto s = fst.range().into_stream();
  auto it = keys.begin();
  while (auto item = s.next()) {
    if (it == keys.end() || std::string(item->key.begin(), item->key.end()) != it->first ||
        item->value != it->second) {
      std::abort();
    }
    ++it;
  }
  if (it != keys.end()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    read_everything(data + 1, size - 1);
  } else {
    round_trip(data + 1, size - 1);
  }
  return 0;
}
