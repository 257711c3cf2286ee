// ArenaHashMap: a SharedArenaHashMap together with the arena it owns.
#pragma once

#include "scrivel/stacker/shared_arena_hashmap.h"

namespace scrivel::stacker {

// Bundles a hash map with the arena its values live in, so that callers need not pass the arena
// themselves. Calls that create or visit entries hand arena_ to map_, while prefetch and the
// length and capacity queries go to the map alone. Addresses given out by for_each are offsets for
// this object's arena, so they must be read back through the same object.
class ArenaHashMap {
 public:
  ArenaHashMap() = default;
  explicit ArenaHashMap(std::size_t capacity) : map_(capacity) {}
  static ArenaHashMap with_capacity(std::size_t capacity) { return ArenaHashMap(capacity); }

  template <typename V, typename F>
  V mutate_or_create(common::Bytes key, F&& updater) {
    return map_.mutate_or_create<V>(key, &arena_, std::forward<F>(updater));
  }
  template <typename V, typename F>
  V mutate_or_create_hashed(common::Bytes key, std::uint32_t hash, F&& updater) {
    return map_.mutate_or_create_hashed<V>(key, hash, &arena_, std::forward<F>(updater));
  }
  void prefetch(std::uint32_t hash) const { map_.prefetch(hash); }
  template <typename F>
  void for_each(F&& visit) const {
    map_.for_each(arena_, std::forward<F>(visit));
  }
  // The value at an address from for_each.
  template <typename V>
  V read(Addr value_addr) const {
    // V must be the type stored at that address; the address itself does not carry it.
    return arena_.read<V>(value_addr);
  }

  std::size_t len() const { return map_.len(); }
  bool is_empty() const { return map_.is_empty(); }
  bool is_saturated() const { return map_.is_saturated(); }
  std::size_t capacity() const { return map_.capacity(); }
  std::size_t mem_usage() const { return map_.mem_usage() + arena_.mem_usage(); }

 private:
  MemoryArena arena_;
  SharedArenaHashMap map_;
};

}  // namespace scrivel::stacker
