// Decodes arbitrary bytes as a stored metadata index. The only acceptable
// failure is the std::runtime_error of bytes that do not decode; an index
// that decodes must write bytes that decode to the same index, answer range
// queries, and take slots out so that no bitmap holds them afterwards.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <variant>
#include <vector>

#include "src/vector/metadata/metadata_index.h"

namespace {

using namespace ruvonex::vector::metadata;
using ruvonex::types::RoaringBitmap;

// Above this many slots in all, removing one costs more than a run should.
constexpr std::uint64_t MAX_REMOVED_FROM = 100000;

bool same_numeric(const NumericIndex& a, const NumericIndex& b) {
  if (a.entries.size() != b.entries.size()) return false;
  for (auto x = a.entries.begin(), y = b.entries.begin(); x != a.entries.end(); ++x, ++y) {
    if (std::bit_cast<std::uint64_t>(x->first) != std::bit_cast<std::uint64_t>(y->first) || !(x->second == y->second)) {
      return false;
    }
  }
  return true;
}

bool same_field(const FieldIndex& a, const FieldIndex& b) {
  if (a.index() != b.index()) return false;
  if (const auto* keyword = std::get_if<KeywordIndex>(&a)) return keyword->terms == std::get<KeywordIndex>(b).terms;
  if (const auto* boolean = std::get_if<BooleanIndex>(&a)) {
    const auto& other = std::get<BooleanIndex>(b);
    return boolean->true_docs == other.true_docs && boolean->false_docs == other.false_docs;
  }
  return same_numeric(std::get<NumericIndex>(a), std::get<NumericIndex>(b));
}

bool same_index(const MetadataIndex& a, const MetadataIndex& b) {
  if (a.fields().size() != b.fields().size()) return false;
  for (const auto& [name, field] : a.fields()) {
    const FieldIndex* other = b.field(name);
    if (other == nullptr || !same_field(field, *other)) return false;
  }
  return true;
}

// Calls f with every bitmap of the index.
template <typename F>
void for_each_bitmap(const MetadataIndex& index, F f) {
  for (const auto& [name, field] : index.fields()) {
    if (const auto* keyword = std::get_if<KeywordIndex>(&field)) {
      for (const auto& [term, slots] : keyword->terms) f(slots);
    } else if (const auto* boolean = std::get_if<BooleanIndex>(&field)) {
      f(boolean->true_docs);
      f(boolean->false_docs);
    } else {
      for (const auto& [key, slots] : std::get<NumericIndex>(field).entries) f(slots);
    }
  }
}

// Every key lies below 0, at 0 or above it, so the three unions together
// hold every slot of the field.
void query(const MetadataIndex& index) {
  for (const auto& [name, field] : index.fields()) {
    const auto* numeric = std::get_if<NumericIndex>(&field);
    if (numeric == nullptr) continue;
    RoaringBitmap all;
    for (const auto& [key, slots] : numeric->entries) all |= slots;
    RoaringBitmap parts = numeric->get_below(0.0);
    parts |= numeric->get_range(0.0, 0.0);
    parts |= numeric->get_above(0.0);
    if (!(parts == all)) __builtin_trap();
  }
}

// Takes out the smallest slot of the first few non-empty bitmaps.
void remove_some(MetadataIndex& index) {
  std::uint64_t total = 0;
  std::vector<std::uint32_t> slots;
  for_each_bitmap(index, [&](const RoaringBitmap& bitmap) {
    total += bitmap.cardinality();
    if (!bitmap.isEmpty() && slots.size() < 4) slots.push_back(bitmap.minimum());
  });
  if (total > MAX_REMOVED_FROM) return;
  for (const std::uint32_t slot : slots) {
    index.remove(slot);
    for_each_bitmap(index, [slot](const RoaringBitmap& bitmap) {
      if (bitmap.contains(slot)) __builtin_trap();
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<MetadataIndex> index;
  try {
    index.emplace(MetadataIndex::from_bytes(std::span<const std::uint8_t>(data, size)));
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (!same_index(*index, MetadataIndex::from_bytes(index->to_bytes()))) __builtin_trap();
  query(*index);
  remove_some(*index);
  return 0;
}
