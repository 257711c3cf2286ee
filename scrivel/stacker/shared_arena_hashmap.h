// SharedArenaHashMap: open addressing from byte-string keys to fixed-size
// values whose entries live in a MemoryArena given to every call (several maps
// may share one arena). Entry layout: key length (u16, little-endian), the
// key, then the value's bytes. Keys longer than 65,535 bytes are cut to their
// first 65,535. The table is kept at most half full and probed linearly.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "scrivel/common/io.h"
#include "scrivel/stacker/fastcpy.h"
#include "scrivel/stacker/memory_arena.h"

namespace scrivel::stacker {

inline constexpr std::size_t MAX_KEY_LEN = 0xFFFF;

// MurmurHash2 (32-bit, seed 0xC13F64AF) of a key.
std::uint32_t get_hash(common::Bytes key);

// A bucket: the entry's address (null: empty) and the key's hash.
struct KeyValue {
  Addr key_value_addr = Addr::null_pointer();
  std::uint32_t hash = 0;
  bool is_empty() const { return key_value_addr.is_null(); }
};

class SharedArenaHashMap {
 public:
  // 4 buckets.
  SharedArenaHashMap() : SharedArenaHashMap(4) {}
  // The largest power of two not above `capacity` (at least 1).
  explicit SharedArenaHashMap(std::size_t capacity);
  static SharedArenaHashMap with_capacity(std::size_t capacity) { return SharedArenaHashMap(capacity); }

  // Calls updater(std::optional<V>) with the key's value, or nothing for a new
  // key, stores what it returns and returns it.
  template <typename V, typename F>
  V mutate_or_create(common::Bytes key, MemoryArena* arena, F&& updater) {
    if (key.size() > MAX_KEY_LEN) key = key.first(MAX_KEY_LEN);
    return mutate_or_create_hashed<V>(key, get_hash(key), arena, std::forward<F>(updater));
  }
  // The same for a key of at most MAX_KEY_LEN bytes whose get_hash is known.
  template <typename V, typename F>
  V mutate_or_create_hashed(common::Bytes key, std::uint32_t hash, MemoryArena* arena, F&& updater);

  // Starts loading the bucket where the search for a key of this hash
  // begins, so that a caller holding several keys can overlap their cache
  // misses. Only a hint: a resize in between costs nothing but the load.
  void prefetch(std::uint32_t hash) const { __builtin_prefetch(table_.data() + ((hash + 1) & mask_)); }

  // (key bytes, value address) of each entry, in bucket order.
  template <typename F>
  void for_each(const MemoryArena& arena, F&& visit) const;

  std::size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  bool is_saturated() const { return len_ * 2 >= table_.size(); }
  std::size_t capacity() const { return table_.size(); }
  // Table length x 8 bytes.
  std::size_t mem_usage() const { return table_.size() * sizeof(KeyValue); }

 private:
  void resize();

  std::vector<KeyValue> table_;  // length a power of two
  std::size_t mask_;             // table length - 1
  std::size_t len_ = 0;          // keys stored
};

template <typename V, typename F>
V SharedArenaHashMap::mutate_or_create_hashed(common::Bytes key, std::uint32_t hash, MemoryArena* arena,
                                              F&& updater) {
  static_assert(std::is_trivially_copyable_v<V>);
  if (is_saturated()) resize();
  for (std::size_t bucket = hash + 1;; ++bucket) {
    KeyValue& kv = table_[bucket & mask_];
    if (kv.is_empty()) {
      const V value = updater(std::optional<V>());
      const Addr addr = arena->allocate_space(2 + key.size() + sizeof(V));
      std::uint8_t* entry = arena->slice_mut(addr, 2 + key.size() + sizeof(V));
      const auto key_len = static_cast<std::uint16_t>(key.size());
      std::memcpy(entry, &key_len, 2);
      fast_short_copy(entry + 2, key.data(), key.size());
      std::memcpy(entry + 2 + key.size(), &value, sizeof(V));
      kv = KeyValue{addr, hash};
      ++len_;
      return value;
    }
    if (kv.hash != hash) continue;
    const std::uint8_t* entry = arena->slice(kv.key_value_addr, 2);
    std::uint16_t stored_len;
    std::memcpy(&stored_len, entry, 2);
    if (stored_len != key.size() || !fast_short_equal(entry + 2, key.data(), key.size())) continue;
    const Addr value_addr = kv.key_value_addr.offset(2 + stored_len);
    const V value = updater(std::optional<V>(arena->read<V>(value_addr)));
    arena->write_at(value_addr, value);
    return value;
  }
}

template <typename F>
void SharedArenaHashMap::for_each(const MemoryArena& arena, F&& visit) const {
  for (const KeyValue& kv : table_) {
    if (kv.is_empty()) continue;
    const std::uint8_t* entry = arena.slice(kv.key_value_addr, 2);
    std::uint16_t key_len;
    std::memcpy(&key_len, entry, 2);
    visit(common::Bytes(entry + 2, key_len), kv.key_value_addr.offset(2 + key_len));
  }
}

}  // namespace scrivel::stacker
