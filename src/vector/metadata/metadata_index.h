// MetadataIndex: slot bitmaps per value of the top-level metadata fields.
//
// For every top-level member name seen in record metadata the index keeps
// one FieldIndex whose kind is fixed by the first bool, number or string
// value stored under that name:
// - Keyword: string value → slots;
// - Boolean: slots holding true, slots holding false;
// - Numeric: number (as a double) → slots, ordered so ranges are map walks.
// Values of another kind than the field's, nulls, arrays and objects are not
// indexed; the filter evaluation knows this and falls back to reading
// records where the index cannot be exact.
//
// Invariants:
// - a field's kind never changes, and fields are never dropped;
// - a slot is in at most one of a Boolean field's two bitmaps;
// - after remove, no keyword term and no numeric key has an empty bitmap;
// - numeric keys are finite (JsonValue holds no NaN or infinity), and −0.0
//   and 0.0 are one key.
//
// The index has no lock of its own: the store guards it with a read-write
// lock, writers (index_json, remove) exclusive, readers shared.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "src/types/json_value.h"
#include "src/types/roaring.h"

namespace ruvonex::vector::metadata {

// Heterogeneous string hashing, so lookups by string_view allocate nothing.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

struct KeywordIndex {
  StringMap<types::RoaringBitmap> terms;
};

struct BooleanIndex {
  types::RoaringBitmap true_docs;
  types::RoaringBitmap false_docs;
};

// Total order of numeric keys: −0.0 equals 0.0, every NaN equals every
// other NaN and sorts above +infinity.
struct NumericKeyLess {
  bool operator()(double a, double b) const noexcept;
};

struct NumericIndex {
  using Entries = std::map<double, types::RoaringBitmap, NumericKeyLess>;
  using Keys = std::pair<Entries::const_iterator, Entries::const_iterator>;
  Entries entries;

  // The entries whose bitmaps the three unions below take, as [first, last).
  Keys keys_in_range(double lo, double hi) const;
  Keys keys_above(double v) const;
  Keys keys_below(double v) const;

  // Union of the bitmaps of all keys k with lo ≤ k ≤ hi (both inclusive);
  // empty when hi lies below lo.
  types::RoaringBitmap get_range(double lo, double hi) const;
  // Union of the bitmaps of all keys strictly above / below v.
  types::RoaringBitmap get_above(double v) const;
  types::RoaringBitmap get_below(double v) const;
};

// Variants in this order: Keyword, Boolean, Numeric.
using FieldIndex = std::variant<KeywordIndex, BooleanIndex, NumericIndex>;

class MetadataIndex {
 public:
  using Fields = StringMap<FieldIndex>;

  MetadataIndex() = default;
  // An index holding the given fields, as read back from a stored index.
  explicit MetadataIndex(Fields fields) : fields_(std::move(fields)) {}

  // Adds the slot under every top-level member of the metadata object that
  // the index can hold. Indexing a slot again only moves it between the
  // bitmaps of a Boolean field, so callers remove a slot before re-indexing
  // it. Metadata that is not an object indexes nothing.
  void index_json(std::uint32_t slot, const types::JsonValue& metadata);

  // Takes the slot out of every bitmap and drops emptied terms and keys.
  // The first remove walks every term and key once; after that a remove
  // costs in proportion to the fields the slot is indexed under.
  void remove(std::uint32_t slot);
  // remove for every slot of the set, in one walk.
  void remove_slots(const types::RoaringBitmap& slots);

  // The named field's index, or nullptr when no value has created it.
  const FieldIndex* field(std::string_view name) const;

  const Fields& fields() const noexcept { return fields_; }

  // The stored form (metadata_index_codec.cc): a u32 field count, then per
  // field its u32-length-prefixed name, a kind byte (0 keyword, 1 boolean,
  // 2 numeric) and the kind's bitmaps in the portable roaring
  // serialization, each behind its u32 byte length; numeric keys as f64 in
  // ascending order. Integers are little-endian. Throws std::runtime_error
  // "{} exceeds u32::MAX: {}" for a count or length it cannot store.
  std::vector<std::uint8_t> to_bytes() const;
  // Reads what to_bytes writes, bounding every count and length before it
  // allocates. Throws std::runtime_error ("{} too large: {} > {}", "Unknown
  // field index type: {}", or the reason the bytes do not decode).
  static MetadataIndex from_bytes(std::span<const std::uint8_t> bytes);

 private:
  // Applies drop to every bitmap, then drops emptied terms and keys.
  template <typename Drop>
  void remove_from_every_bitmap(Drop drop);

  // Where a slot is indexed: a keyword term of a field (term set) or a
  // numeric key of one (term null).
  struct SlotKey {
    FieldIndex* field;
    const std::string* term;  // the key of the term's entry in the field's terms
    double number;
  };
  // The keys of keyword terms and numeric keys that hold each slot, for
  // remove. Built from the bitmaps when first needed and kept by index_json
  // and remove from then on; a copy or move of the index starts without one
  // (it points into the index's own maps), and remove_slots drops it.
  class SlotKeys {
   public:
    SlotKeys() = default;
    SlotKeys(const SlotKeys&) noexcept {}
    SlotKeys(SlotKeys&& other) noexcept { other.clear(); }
    SlotKeys& operator=(const SlotKeys&) noexcept {
      clear();
      return *this;
    }
    SlotKeys& operator=(SlotKeys&& other) noexcept {
      clear();
      other.clear();
      return *this;
    }
    bool built() const noexcept { return built_; }
    void clear() noexcept {
      keys_.clear();
      built_ = false;
    }
    std::unordered_multimap<std::uint32_t, SlotKey>& keys() noexcept { return keys_; }
    void mark_built() noexcept { built_ = true; }

   private:
    std::unordered_multimap<std::uint32_t, SlotKey> keys_;
    bool built_ = false;
  };
  void build_slot_keys();

  Fields fields_;
  SlotKeys slot_keys_;
};

// The shared empty metadata object: what a record without metadata is
// matched against by filters and what some searches report for it. A
// namespace-scope object: not for use by other static initialisers.
extern const types::JsonValue DEFAULT_METADATA;

}  // namespace ruvonex::vector::metadata
