/*
 * Hashes keys and grows the bucket table for the map whose insert and lookup code sits in the
 * header. Growth moves buckets only: entries stay at their arena addresses, and the hash kept in
 * each bucket saves rereading the keys.
 */
#include "scrivel/stacker/shared_arena_hashmap.h"

#include <algorithm>
#include <bit>

#include "src/base/endian.h"

namespace scrivel::stacker {

std::uint32_t get_hash(common::Bytes key) {
  constexpr std::uint32_t SEED = 0xC13F64AFu;
  constexpr std::uint32_t M = 0x5BD1E995u;
  std::uint32_t h = SEED ^ static_cast<std::uint32_t>(key.size());
  std::size_t i = 0;
  for (; i + 4 <= key.size(); i += 4) {
    std::uint32_t k = ruvonex::base::load_le<std::uint32_t>(key.data() + i);
    k *= M;
    k ^= k >> 24;
    k *= M;
    h *= M;
    h ^= k;
  }
  // Mixes in the one to three bytes left over; a length divisible by four skips the extra multiply
  // too.
  switch (key.size() - i) {
    case 3: h ^= static_cast<std::uint32_t>(key[i + 2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<std::uint32_t>(key[i + 1]) << 8; [[fallthrough]];
    case 1:
      h ^= key[i];
      h *= M;
  }
  h ^= h >> 13;
  h *= M;
  h ^= h >> 15;
  return h;
}

SharedArenaHashMap::SharedArenaHashMap(std::size_t capacity) {
  const std::size_t size = std::bit_floor(capacity < 1 ? std::size_t{1} : capacity);
  table_.assign(size, KeyValue{});
  mask_ = size - 1;
}

void SharedArenaHashMap::resize() {
  const std::size_t new_len = std::max<std::size_t>(table_.size() * 2, 8);
  std::vector<KeyValue> old(new_len, KeyValue{});
  old.swap(table_);
  mask_ = new_len - 1;
  for (const KeyValue& kv : old) {
    if (kv.is_empty()) continue;
    // Probing must start at hash + 1 as in mutate_or_create_hashed, or stored keys would not be
    // found again.
    std::size_t bucket = kv.hash + 1;
    while (!table_[bucket & mask_].is_empty()) ++bucket;
    table_[bucket & mask_] = kv;
  }
}

}  // namespace scrivel::stacker
