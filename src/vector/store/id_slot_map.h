// IdSlotMap: the live ids of a record table, each mapped to its slot.
//
// The map keeps no copy of the ids: every operation is handed id_of(slot),
// which returns the id the table holds in that slot, and compares through
// it. What the map itself holds is one array of (hash, slot) pairs, open
// addressed, so that a table of many records costs one allocation here and
// frees it at once.
//
// Not synchronised: the table that owns the map guards it with the lock
// that guards its ids, and holds that lock over every call (shared for
// find, exclusive for the rest).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/combinable.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace ruvonex::vector::store {

class IdSlotMap {
 public:
  // The slot of id, or nothing when the map does not hold it.
  template <typename IdOf>
  std::optional<std::uint32_t> find(std::string_view id, IdOf&& id_of) const {
    if (buckets_.empty()) return std::nullopt;
    const std::uint32_t hash = hash_of(id);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const std::uint64_t bucket = buckets_[i];
      if (bucket == EMPTY) return std::nullopt;
      if (hash_part(bucket) == hash && id_of(slot_part(bucket)) == id) return slot_part(bucket);
    }
  }

  // Maps id to slot; returns the slot it replaced, if the id was held. No
  // allocation happens when reserve(size() + 1) came first.
  template <typename IdOf>
  std::optional<std::uint32_t> assign(std::string_view id, std::uint32_t slot, IdOf&& id_of) {
    reserve(size_ + 1);
    const std::uint32_t hash = hash_of(id);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const std::uint64_t bucket = buckets_[i];
      if (bucket == EMPTY) {
        buckets_[i] = pack(hash, slot);
        ++size_;
        return std::nullopt;
      }
      if (hash_part(bucket) == hash && id_of(slot_part(bucket)) == id) {
        buckets_[i] = pack(hash, slot);
        return slot_part(bucket);
      }
    }
  }

  // Forgets id; returns the slot it held, or nothing.
  template <typename IdOf>
  std::optional<std::uint32_t> erase(std::string_view id, IdOf&& id_of) {
    if (buckets_.empty()) return std::nullopt;
    const std::uint32_t hash = hash_of(id);
    std::size_t i = hash & mask_;
    for (;; i = (i + 1) & mask_) {
      const std::uint64_t bucket = buckets_[i];
      if (bucket == EMPTY) return std::nullopt;
      if (hash_part(bucket) == hash && id_of(slot_part(bucket)) == id) break;
    }
    const std::uint32_t slot = slot_part(buckets_[i]);
    // Later entries of the run move back over the hole unless their home
    // lies after it, so that no lookup meets an empty bucket before its id.
    for (std::size_t j = (i + 1) & mask_; buckets_[j] != EMPTY; j = (j + 1) & mask_) {
      const std::size_t home = hash_part(buckets_[j]) & mask_;
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        buckets_[i] = buckets_[j];
        i = j;
      }
    }
    buckets_[i] = EMPTY;
    --size_;
    return slot;
  }

  // Room for count ids without a further allocation.
  void reserve(std::size_t count) {
    if (count <= capacity_for(buckets_.size())) return;
    rehash(bucket_count_for(std::max(count, size_ + size_ / 2)));
  }

  // Replaces the content by the ids of slots 0 … slot_count − 1 for which
  // filled(slot) holds, built from all cores. Where slots share an id the
  // later slot keeps it, whichever comes first; the earlier slots are
  // returned, in no particular order.
  template <typename Filled, typename IdOf>
  std::vector<std::uint32_t> fill(std::size_t slot_count, Filled&& filled, IdOf&& id_of) {
    buckets_.clear();
    buckets_.shrink_to_fit();
    buckets_.assign(bucket_count_for(slot_count), EMPTY);
    mask_ = buckets_.size() - 1;
    std::atomic<std::size_t> added{0};
    tbb::combinable<std::vector<std::uint32_t>> losers;
    // Isolated: the caller may hold the lock that guards the ids, and a
    // thread waiting here must not take up an unrelated task that wants it.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, slot_count, 4096),
                        [&](const tbb::blocked_range<std::size_t>& range) {
        std::size_t inserted = 0;
        for (std::size_t s = range.begin(); s < range.end(); ++s) {
          if (!filled(s)) continue;
          const auto slot = static_cast<std::uint32_t>(s);
          if (insert_concurrently(slot, id_of, losers)) ++inserted;
        }
        added.fetch_add(inserted, std::memory_order_relaxed);
      });
    });
    size_ = added.load();
    std::vector<std::uint32_t> out;
    losers.combine_each([&](const std::vector<std::uint32_t>& part) {
      out.insert(out.end(), part.begin(), part.end());
    });
    return out;
  }

  void clear() noexcept {
    buckets_ = {};
    mask_ = 0;
    size_ = 0;
  }

  std::size_t size() const noexcept { return size_; }

 private:
  // A bucket is the id's hash in the low half and its slot in the high
  // half. No slot number is 2^32 − 1, so a bucket of all ones is free.
  static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};

  static std::uint32_t hash_of(std::string_view id) noexcept {
    const std::size_t h = std::hash<std::string_view>{}(id);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }
  static std::uint64_t pack(std::uint32_t hash, std::uint32_t slot) noexcept {
    return (std::uint64_t{slot} << 32) | hash;
  }
  static std::uint32_t hash_part(std::uint64_t bucket) noexcept {
    return static_cast<std::uint32_t>(bucket);
  }
  static std::uint32_t slot_part(std::uint64_t bucket) noexcept {
    return static_cast<std::uint32_t>(bucket >> 32);
  }
  // At most three quarters full, so that runs stay short.
  static std::size_t capacity_for(std::size_t buckets) noexcept { return buckets / 4 * 3; }
  static std::size_t bucket_count_for(std::size_t count) noexcept {
    // Twice the ids, as a power of two; the hash's 32 bits address at most
    // 2^32 buckets, which still leaves one free for the most slots a table
    // has.
    const std::size_t wanted = std::max<std::size_t>(16, count * 2);
    return std::min(std::bit_ceil(wanted), std::size_t{1} << 32);
  }

  void rehash(std::size_t bucket_count) {
    std::vector<std::uint64_t> old = std::move(buckets_);
    buckets_.assign(bucket_count, EMPTY);
    mask_ = bucket_count - 1;
    for (const std::uint64_t bucket : old) {
      if (bucket == EMPTY) continue;
      std::size_t i = hash_part(bucket) & mask_;
      while (buckets_[i] != EMPTY) i = (i + 1) & mask_;
      buckets_[i] = bucket;
    }
  }

  // One slot of fill(): buckets are claimed by compare-and-swap, and a
  // bucket already holding the same id keeps the larger slot. True when the
  // id was new.
  template <typename IdOf>
  bool insert_concurrently(std::uint32_t slot, IdOf& id_of,
                               tbb::combinable<std::vector<std::uint32_t>>& losers) {
    const std::string_view id = id_of(slot);
    const std::uint32_t hash = hash_of(id);
    const std::uint64_t mine = pack(hash, slot);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      std::atomic_ref<std::uint64_t> bucket(buckets_[i]);
      std::uint64_t seen = bucket.load(std::memory_order_acquire);
      if (seen == EMPTY) {
        if (bucket.compare_exchange_strong(seen, mine, std::memory_order_acq_rel)) return true;
        // Another slot took the bucket first: seen now holds it.
      }
      if (hash_part(seen) != hash || id_of(slot_part(seen)) != id) continue;
      while (slot_part(seen) < slot &&
             !bucket.compare_exchange_weak(seen, mine, std::memory_order_acq_rel)) {
      }
      losers.local().push_back(std::min(slot_part(seen), slot));
      return false;
    }
  }

  std::vector<std::uint64_t> buckets_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace ruvonex::vector::store
