/*
 * Files slots into roaring bitmaps by metadata value, takes them out again, and merges the bitmaps
 * of neighbouring numeric keys for range queries. index_json fills the field maps; a single remove
 * finds the slot's terms and numbers through a reverse multimap, built from the bitmaps on first
 * use and extended by later index_json calls. remove_slots discards that multimap and sweeps the
 * bitmaps instead. The reverse entries point into the field maps, whose nodes stay put when the
 * maps grow.
 */
#include "src/vector/metadata/metadata_index.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <vector>

namespace ruvonex::vector::metadata {

const types::JsonValue DEFAULT_METADATA = types::JsonValue::empty_object();

// The left side is tested for NaN first, so two NaNs compare as equal, while less(5, NaN) is true.
// With a bare <, NaN would be equivalent to 1 and to 2 alike, which breaks the ordering std::map
// relies on.
bool NumericKeyLess::operator()(double a, double b) const noexcept {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

namespace {

// Up to this many slots in all, a range's bitmaps are merged one after the
// other: their containers stay short sorted arrays. Above it, one pass over
// all of them at once, which works on full-width containers and repairs them
// at the end, costs less than copying the growing union once per key.
constexpr std::uint64_t SMALL_UNION = 4096;

template <typename It>
types::RoaringBitmap union_of(It first, It last) {
  std::vector<const types::RoaringBitmap*> parts;
  // Sums per key, so a slot held under two keys counts twice; the total bounds the size of the
  // union from above.
  std::uint64_t total = 0;
  for (; first != last; ++first) {
    parts.push_back(&first->second);
    total += first->second.cardinality();
  }
  if (parts.empty()) return {};
  if (total <= SMALL_UNION) {
    types::RoaringBitmap out = *parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) out |= *parts[i];
    return out;
  }
  return types::RoaringBitmap::fastunion(parts.size(), parts.data());
}

}  // namespace

NumericIndex::Keys NumericIndex::keys_in_range(double lo, double hi) const {
  const NumericKeyLess less;
  // Without this test a reversed range would walk off the map: with keys 1, 2, 3, lo = 3 and hi =
  // 1 it would start at 3 and stop at 2, which the walk cannot meet.
  if (less(hi, lo)) return {entries.end(), entries.end()};
  return {entries.lower_bound(lo), entries.upper_bound(hi)};
}

NumericIndex::Keys NumericIndex::keys_above(double v) const {
  return {entries.upper_bound(v), entries.end()};
}

NumericIndex::Keys NumericIndex::keys_below(double v) const {
  // lower_bound stops at v's own key, which leaves it out; for v = 0.0 a key stored as −0.0 is
  // left out as well.
  return {entries.begin(), entries.lower_bound(v)};
}

types::RoaringBitmap NumericIndex::get_range(double lo, double hi) const {
  const Keys keys = keys_in_range(lo, hi);
  return union_of(keys.first, keys.second);
}

types::RoaringBitmap NumericIndex::get_above(double v) const {
  const Keys keys = keys_above(v);
  return union_of(keys.first, keys.second);
}

types::RoaringBitmap NumericIndex::get_below(double v) const {
  const Keys keys = keys_below(v);
  return union_of(keys.first, keys.second);
}

void MetadataIndex::index_json(std::uint32_t slot, const types::JsonValue& metadata) {
  const types::JsonValue::Object* object = metadata.if_object();
  if (object == nullptr) return;
  for (const auto& [name, value] : *object) {
    switch (value.kind()) {
      case types::JsonValue::Kind::Bool: {
        auto it = fields_.try_emplace(name, BooleanIndex{}).first;
        if (auto* index = std::get_if<BooleanIndex>(&it->second)) {
          const bool b = value.as_bool();
          (b ? index->true_docs : index->false_docs).add(slot);
          (b ? index->false_docs : index->true_docs).remove(slot);
        }
        break;
      }
      case types::JsonValue::Kind::Integer:
      case types::JsonValue::Kind::Double: {
        auto it = fields_.try_emplace(name, NumericIndex{}).first;
        if (auto* index = std::get_if<NumericIndex>(&it->second)) {
          const double number = *value.number_as_double();
          index->entries[number].add(slot);
          // Before the reverse map is built there is nothing to extend, since build_slot_keys will
          // read this slot from the bitmap. Once it is built, an entry missing here would leave
          // the slot in the bitmap after remove.
          if (slot_keys_.built()) slot_keys_.keys().emplace(slot, SlotKey{&it->second, nullptr, number});
        }
        break;
      }
      case types::JsonValue::Kind::String: {
        auto it = fields_.try_emplace(name, KeywordIndex{}).first;
        if (auto* index = std::get_if<KeywordIndex>(&it->second)) {
          auto term = index->terms.try_emplace(value.as_string()).first;
          term->second.add(slot);
          if (slot_keys_.built()) slot_keys_.keys().emplace(slot, SlotKey{&it->second, &term->first, 0.0});
        }
        break;
      }
      // These create no field, so a name first seen with null still takes its kind from a later
      // string, number or bool.
      case types::JsonValue::Kind::Null:
      case types::JsonValue::Kind::Array:
      case types::JsonValue::Kind::Object:
        break;
    }
  }
}

template <typename Drop>
void MetadataIndex::remove_from_every_bitmap(Drop drop) {
  for (auto& [name, field] : fields_) {
    if (auto* keyword = std::get_if<KeywordIndex>(&field)) {
      for (auto it = keyword->terms.begin(); it != keyword->terms.end();) {
        drop(it->second);
        it = it->second.isEmpty() ? keyword->terms.erase(it) : std::next(it);
      }
    } else if (auto* boolean = std::get_if<BooleanIndex>(&field)) {
      drop(boolean->true_docs);
      drop(boolean->false_docs);
    } else if (auto* numeric = std::get_if<NumericIndex>(&field)) {
      for (auto it = numeric->entries.begin(); it != numeric->entries.end();) {
        drop(it->second);
        it = it->second.isEmpty() ? numeric->entries.erase(it) : std::next(it);
      }
    }
  }
}

void MetadataIndex::build_slot_keys() {
  auto& keys = slot_keys_.keys();
  // Counts one entry per slot and key for the reserve, so that filling does not rehash. Boolean
  // fields are left out here and below because remove clears their two bitmaps directly.
  std::uint64_t total = 0;
  for (const auto& [name, field] : fields_) {
    if (const auto* keyword = std::get_if<KeywordIndex>(&field)) {
      for (const auto& [term, bitmap] : keyword->terms) total += bitmap.cardinality();
    } else if (const auto* numeric = std::get_if<NumericIndex>(&field)) {
      for (const auto& [number, bitmap] : numeric->entries) total += bitmap.cardinality();
    }
  }
  keys.reserve(total);
  for (auto& [name, field] : fields_) {
    if (auto* keyword = std::get_if<KeywordIndex>(&field)) {
      for (const auto& [term, bitmap] : keyword->terms) {
        for (const std::uint32_t slot : bitmap) keys.emplace(slot, SlotKey{&field, &term, 0.0});
      }
    } else if (auto* numeric = std::get_if<NumericIndex>(&field)) {
      for (const auto& [number, bitmap] : numeric->entries) {
        for (const std::uint32_t slot : bitmap) keys.emplace(slot, SlotKey{&field, nullptr, number});
      }
    }
  }
  slot_keys_.mark_built();
}

void MetadataIndex::remove(std::uint32_t slot) {
  if (!slot_keys_.built()) build_slot_keys();
  auto& keys = slot_keys_.keys();
  const auto [first, last] = keys.equal_range(slot);
  // A slot indexed twice under one key has two entries for it: each key is
  // taken once, before its entry may be erased.
  std::vector<SlotKey> held;
  for (auto it = first; it != last; ++it) held.push_back(it->second);
  keys.erase(first, last);
  // Numbers in the keys' own order: a stored index may hold NaN keys, under
  // which < is no order, and the sort would then leave equal keys apart and
  // hide distinct ones behind each other from the check below.
  std::sort(held.begin(), held.end(), [](const SlotKey& a, const SlotKey& b) {
    if (a.field != b.field) return std::less<>{}(a.field, b.field);
    if (a.term != b.term) return std::less<>{}(a.term, b.term);
    return NumericKeyLess{}(a.number, b.number);
  });
  for (std::size_t i = 0; i < held.size(); ++i) {
    const SlotKey& key = held[i];
    // For a term this compares addresses without reading the string, which the previous round may
    // have freed along with its entry. For numbers, sorted order makes "not less" mean equal: two
    // entries for 3 give one removal.
    if (i > 0 && key.field == held[i - 1].field && key.term == held[i - 1].term &&
        (key.term != nullptr || !NumericKeyLess{}(held[i - 1].number, key.number))) {
      continue;
    }
    if (auto* keyword = std::get_if<KeywordIndex>(key.field)) {
      auto it = keyword->terms.find(*key.term);
      if (it == keyword->terms.end()) continue;
      it->second.remove(slot);
      if (it->second.isEmpty()) keyword->terms.erase(it);
    } else if (auto* numeric = std::get_if<NumericIndex>(key.field)) {
      auto it = numeric->entries.find(key.number);
      if (it == numeric->entries.end()) continue;
      it->second.remove(slot);
      if (it->second.isEmpty()) numeric->entries.erase(it);
    }
  }
  // Boolean fields have no reverse entries, so both bitmaps of each are tried; removing an absent
  // slot changes nothing. An emptied Boolean field stays and keeps its kind.
  for (auto& [name, field] : fields_) {
    if (auto* boolean = std::get_if<BooleanIndex>(&field)) {
      boolean->true_docs.remove(slot);
      boolean->false_docs.remove(slot);
    }
  }
}

void MetadataIndex::remove_slots(const types::RoaringBitmap& slots) {
  if (slots.isEmpty()) return;
  // The sweep may free terms the reverse entries point to, so the multimap is dropped whole; the
  // next remove builds it anew.
  slot_keys_.clear();
  remove_from_every_bitmap([&slots](types::RoaringBitmap& bitmap) { bitmap -= slots; });
}

const FieldIndex* MetadataIndex::field(std::string_view name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : &it->second;
}

}  // namespace ruvonex::vector::metadata
