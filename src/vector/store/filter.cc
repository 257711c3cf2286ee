/*
 * Answers metadata filters in two ways: from the metadata index as sets of slots, and record by
 * record from the JSON itself. The index side has three outputs: evaluate_bitmap builds a bitmap,
 * add_matching_slots unions into a SlotBits, and list_matching_slots appends slot numbers up to a
 * limit. They dispatch on the filter's node with std::visit and return nullopt or false when the
 * index cannot settle the question, which is different from an empty answer. matches needs no
 * index and decides a single record. Both ways must select the same records, so a change to a
 * comparison's meaning has to be made in both.
 */
#include "src/vector/store/filter.h"

#include <cmath>
#include <limits>
#include <span>

namespace ruvonex::vector::store {
namespace {

using metadata::BooleanIndex;
using metadata::FieldIndex;
using metadata::KeywordIndex;
using metadata::MetadataIndex;
using metadata::NumericIndex;
using types::JsonValue;
using types::RoaringBitmap;

// Stands in for the missing end of a one-sided range, so that Gte and Lte can use the two-sided
// lookups.
constexpr double INF = std::numeric_limits<double>::infinity();

// The index's bitmap of the slots whose member `field` equals `value`, when
// the index holds every such slot: that is when the field's kind is the
// value's kind (values of other kinds are not indexed under it) or when no
// scalar value has ever been stored under that name (then no slot holds one).
// A null bitmap stands for no slot. Nothing otherwise, and for null, arrays
// and objects, which are never indexed.
std::optional<const RoaringBitmap*> equal_slots(const FieldIndex* field, const JsonValue& value) {
  if (!(value.is_bool() || value.is_number() || value.is_string())) return std::nullopt;
  // This is an engaged optional holding a null pointer, a known empty answer. Callers test the
  // optional first and the pointer second; mixing them up would turn "no slot" into "cannot tell".
  if (field == nullptr) return nullptr;
  if (value.is_bool()) {
    const auto* index = std::get_if<BooleanIndex>(field);
    if (index == nullptr) return std::nullopt;
    return value.as_bool() ? &index->true_docs : &index->false_docs;
  }
  if (value.is_number()) {
    const auto* index = std::get_if<NumericIndex>(field);
    if (index == nullptr) return std::nullopt;
    // Keys are doubles, so the way a number is written does not matter: a filter value of 3.0
    // finds the records that stored the integer 3.
    auto it = index->entries.find(*value.number_as_double());
    return it == index->entries.end() ? nullptr : &it->second;
  }
  const auto* index = std::get_if<KeywordIndex>(field);
  if (index == nullptr) return std::nullopt;
  auto it = index->terms.find(value.as_string());
  return it == index->terms.end() ? nullptr : &it->second;
}

// Like equal_slots, but returns a bitmap of its own that the caller may change, with the null
// pointer turned into an empty bitmap. It copies, so the paths that only read the slots call
// equal_slots directly.
std::optional<RoaringBitmap> exact_equal_slots(const FieldIndex* field, const JsonValue& value) {
  const std::optional<const RoaringBitmap*> slots = equal_slots(field, value);
  if (!slots) return std::nullopt;
  return *slots == nullptr ? RoaringBitmap() : **slots;
}

// Unions the slots of each listed value. A single value the index cannot answer, such as a string
// against a numeric field, gives up the whole list, since a partial union could miss matching
// slots. An empty list yields an empty bitmap, as matches accepts no record for it.
std::optional<RoaringBitmap> in_bitmap(const MetadataIndex& index, const MetadataFilter::In& in) {
  const FieldIndex* field = index.field(in.field);
  RoaringBitmap out;
  for (const JsonValue& value : in.values) {
    std::optional<RoaringBitmap> slots = exact_equal_slots(field, value);
    if (!slots) return std::nullopt;
    out |= *slots;
  }
  return out;
}

// The slots whose member `field` is a string holding the needle's bytes:
// the union of the keyword terms that hold it. A field of another kind
// does not index its strings, so it cannot answer; a name never stored
// holds no string.
std::optional<RoaringBitmap> contains_bitmap(const FieldIndex* field, const std::string& needle) {
  if (field == nullptr) return RoaringBitmap();
  const auto* keywords = std::get_if<KeywordIndex>(field);
  if (keywords == nullptr) return std::nullopt;
  RoaringBitmap out;
  // Visits every distinct term of the field, so the cost grows with the number of terms. An empty
  // needle is found in each of them and selects all the slots the field indexes.
  for (const auto& [term, slots] : keywords->terms) {
    if (term.find(needle) != std::string::npos) out |= slots;
  }
  return out;
}

// The numeric index that answers a range over the field, or nullptr when the
// index cannot.
const NumericIndex* numeric_field(const MetadataIndex& index, const std::string& name) {
  const FieldIndex* field = index.field(name);
  // A name the index does not know gives nullptr just as a field of another kind does, so a range
  // over it counts as unanswered, whereas equal_slots reports such a name as empty.
  return field == nullptr ? nullptr : std::get_if<NumericIndex>(field);
}

// A range over a numeric field. A NaN bound matches no number, here and per
// record.
template <typename Range>
std::optional<RoaringBitmap> range_bitmap(const MetadataIndex& index, const std::string& name,
                                          double bound, Range range) {
  // Tested before the field is looked up, so a NaN bound gets its empty answer even where the
  // field is not numeric.
  if (std::isnan(bound)) return RoaringBitmap();
  const NumericIndex* numeric = numeric_field(index, name);
  if (numeric == nullptr) return std::nullopt;
  return range(*numeric, bound);
}

// The keys of a numeric field that a one-sided comparison selects.
template <typename F>
NumericIndex::Keys comparison_keys(const NumericIndex& numeric, double bound) {
  // The inclusive comparisons become a range with an infinite end; the strict ones need their own
  // lookups because the bound itself must stay out. With keys 0 to 6, Gte 1.5 selects 2 to 6 and
  // Gt 1 selects the same keys.
  if constexpr (std::is_same_v<F, MetadataFilter::Gte>) {
    return numeric.keys_in_range(bound, INF);
  } else if constexpr (std::is_same_v<F, MetadataFilter::Lte>) {
    return numeric.keys_in_range(-INF, bound);
  } else if constexpr (std::is_same_v<F, MetadataFilter::Gt>) {
    return numeric.keys_above(bound);
  } else {
    static_assert(std::is_same_v<F, MetadataFilter::Lt>);
    return numeric.keys_below(bound);
  }
}

// Guards the calls to comparison_keys: a node type listed here without a branch there fails to
// compile at its static_assert.
template <typename F>
constexpr bool IS_COMPARISON =
    std::is_same_v<F, MetadataFilter::Gte> || std::is_same_v<F, MetadataFilter::Lte> ||
    std::is_same_v<F, MetadataFilter::Gt> || std::is_same_v<F, MetadataFilter::Lt>;

// range_bitmap's answer added to `out`, key by key.
template <typename Keys>
bool add_range(const MetadataIndex& index, const std::string& name, double bound, Keys keys,
               SlotBits& out) {
  // True with nothing added means answered and empty; false is kept for a field the index cannot
  // range over.
  if (std::isnan(bound)) return true;
  const NumericIndex* numeric = numeric_field(index, name);
  if (numeric == nullptr) return false;
  const NumericIndex::Keys range = keys(*numeric, bound);
  // Each key's bitmap goes straight into the output, which spares the intermediate union that
  // range_bitmap returns.
  for (auto it = range.first; it != range.second; ++it) out.add(it->second);
  return true;
}

// The slots of the bitmaps appended to `out` when together they hold at
// most `limit`; false, leaving `out` as it was, when they hold more.
template <typename Bitmaps>
bool append_slots(const Bitmaps& bitmaps, std::vector<std::uint32_t>& out, std::size_t limit) {
  // Counting comes first so that a refusal happens before `out` is touched: with a limit of 32,
  // bitmaps of 20 and 15 slots stop at 35. The limit covers only the slots added by this call, not
  // those already in `out`. The bitmaps must not share slots, as a shared one would be counted and
  // listed twice.
  std::size_t total = 0;
  for (const RoaringBitmap& bitmap : bitmaps) {
    total += bitmap.cardinality();
    if (total > limit) return false;
  }
  std::size_t at = out.size();
  out.resize(at + total);
  for (const RoaringBitmap& bitmap : bitmaps) {
    if (bitmap.isEmpty()) continue;
    // Slots ascend within one bitmap but not across them: keys holding {4, 9} and {0, 7} are
    // listed as 4, 9, 0, 7. A caller that needs slot order has to sort.
    bitmap.toUint32Array(out.data() + at);
    at += bitmap.cardinality();
  }
  return true;
}

// The bitmaps of a run of numeric keys, iterable as bitmaps.
class KeyBitmaps {
 public:
  // Holds only the two ends of the run and copies no bitmap, so the index must stay unchanged for
  // as long as this object is iterated.
  explicit KeyBitmaps(NumericIndex::Keys keys) : keys_(keys) {}

  class iterator {
   public:
    explicit iterator(NumericIndex::Entries::const_iterator at) : at_(at) {}
    const RoaringBitmap& operator*() const { return at_->second; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator!=(const iterator& other) const { return at_ != other.at_; }

   private:
    NumericIndex::Entries::const_iterator at_;
  };
  // Starts again from the stored first key on each call, which append_slots relies on: it walks
  // the run once to count and once to copy.
  iterator begin() const { return iterator(keys_.first); }
  iterator end() const { return iterator(keys_.second); }

 private:
  NumericIndex::Keys keys_;
};

// A range's slots appended to `out`, as list_matching_slots does.
template <typename Keys>
bool list_range(const MetadataIndex& index, const std::string& name, double bound, Keys keys,
                std::vector<std::uint32_t>& out, std::size_t limit) {
  if (std::isnan(bound)) return true;
  const NumericIndex* numeric = numeric_field(index, name);
  if (numeric == nullptr) return false;
  // The run is disjoint as append_slots requires, because a record has one value under a field and
  // so its slot sits under one key.
  return append_slots(KeyBitmaps(keys(*numeric, bound)), out, limit);
}

// A missing member or one that is not a number fails whatever the comparison is. A NaN bound fails
// too, since all four ordered comparisons with NaN are false, which agrees with the index paths.
template <typename Compare>
bool number_matches(const JsonValue& metadata, const std::string& field, double bound,
                    Compare compare) {
  const JsonValue* value = metadata.find(field);
  if (value == nullptr) return false;
  std::optional<double> x = value->number_as_double();
  return x.has_value() && compare(*x, bound);
}

}  // namespace

// The inner filter lives on the heap because a filter cannot contain another filter by value.
MetadataFilter::Not::Not(MetadataFilter inner)
    : filter(std::make_unique<MetadataFilter>(std::move(inner))) {}

// Copies the whole subtree, so the two filters share nothing afterwards. The source must hold a
// filter, as its pointer is dereferenced.
MetadataFilter::Not::Not(const Not& other)
    : filter(std::make_unique<MetadataFilter>(*other.filter)) {}

MetadataFilter::Not& MetadataFilter::Not::operator=(const Not& other) {
  // The new copy is complete before the old subtree is released, so a copy that throws leaves this
  // node as it was.
  if (this != &other) filter = std::make_unique<MetadataFilter>(*other.filter);
  return *this;
}

MetadataFilter::Not::~Not() = default;

// Compares numbers as doubles at every depth, so [1] equals [1.0], and a record test agrees with
// the index, whose numeric keys are doubles. Values of different kinds are unequal.
bool filter_values_equal(const JsonValue& a, const JsonValue& b) noexcept {
  if (a.is_number() && b.is_number()) return *a.number_as_double() == *b.number_as_double();
  if (a.kind() != b.kind()) return false;
  if (const JsonValue::Array* left = a.if_array()) {
    const JsonValue::Array& right = b.as_array();
    if (left->size() != right.size()) return false;
    for (std::size_t i = 0; i < left->size(); ++i) {
      if (!filter_values_equal((*left)[i], right[i])) return false;
    }
    return true;
  }
  if (const JsonValue::Object* left = a.if_object()) {
    const JsonValue::Object& right = b.as_object();
    if (left->size() != right.size()) return false;
    // Walks both objects in step, which relies on their iterating keys in the same order. The size
    // check above keeps `r` from running past its end.
    for (auto l = left->begin(), r = right.begin(); l != left->end(); ++l, ++r) {
      if (l->first != r->first || !filter_values_equal(l->second, r->second)) return false;
    }
    return true;
  }
  return a == b;
}

// The slot count matters only to nodes that need a complement: Ne, Not and an And without parts.
// Without it those return nothing, and so does any And or Or that contains one.
std::optional<RoaringBitmap> MetadataFilter::evaluate_bitmap(
    const MetadataIndex& index, std::optional<std::uint32_t> slot_count) const {
  // The slots outside an answer, among the first slot_count: what a
  // negation selects, as every slot the table holds is in the index's
  // answers exactly when its record matches.
  const auto complement = [&](std::optional<RoaringBitmap> part) -> std::optional<RoaringBitmap> {
    // An unknown part has an unknown complement; treating it as empty would select every slot.
    if (!part || !slot_count) return std::nullopt;
    RoaringBitmap all;
    // The range excludes its upper end. With a slot count of 5 and a part of {1, 3}, the result is
    // {0, 2, 4}.
    all.addRange(0, *slot_count);
    all -= *part;
    return all;
  };
  return std::visit(
      [&](const auto& f) -> std::optional<RoaringBitmap> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, Eq>) {
          return exact_equal_slots(index.field(f.field), f.value);
        } else if constexpr (std::is_same_v<F, Ne>) {
          // Slots without the field are absent from the equal set and so land in the complement,
          // just as matches accepts a record that lacks the member.
          return complement(exact_equal_slots(index.field(f.field), f.value));
        } else if constexpr (std::is_same_v<F, In>) {
          return in_bitmap(index, f);
        } else if constexpr (std::is_same_v<F, Contains>) {
          return contains_bitmap(index.field(f.field), f.needle);
        } else if constexpr (std::is_same_v<F, Gte>) {
          return range_bitmap(index, f.field, f.bound,
                              [](const NumericIndex& n, double v) { return n.get_range(v, INF); });
        } else if constexpr (std::is_same_v<F, Lte>) {
          return range_bitmap(index, f.field, f.bound,
                              [](const NumericIndex& n, double v) { return n.get_range(-INF, v); });
        } else if constexpr (std::is_same_v<F, Gt>) {
          return range_bitmap(index, f.field, f.bound,
                              [](const NumericIndex& n, double v) { return n.get_above(v); });
        } else if constexpr (std::is_same_v<F, Lt>) {
          return range_bitmap(index, f.field, f.bound,
                              [](const NumericIndex& n, double v) { return n.get_below(v); });
        } else if constexpr (std::is_same_v<F, And>) {
          // An And without parts holds for every record, and the complement of nothing is every
          // slot.
          if (f.filters.empty()) return complement(RoaringBitmap());
          // Left unset until the first part arrives, because intersecting with an initially empty
          // bitmap would always give an empty result.
          std::optional<RoaringBitmap> out;
          for (const MetadataFilter& sub : f.filters) {
            std::optional<RoaringBitmap> part = sub.evaluate_bitmap(index, slot_count);
            if (!part) return std::nullopt;
            if (out) {
              *out &= *part;
            } else {
              out = std::move(part);
            }
          }
          return out;
        } else if constexpr (std::is_same_v<F, Or>) {
          // Starting empty is right for a union, and makes an Or without parts select nothing.
          RoaringBitmap out;
          for (const MetadataFilter& sub : f.filters) {
            std::optional<RoaringBitmap> part = sub.evaluate_bitmap(index, slot_count);
            if (!part) return std::nullopt;
            out |= *part;
          }
          return out;
        } else {
          static_assert(std::is_same_v<F, Not>);
          return complement(f.filter->evaluate_bitmap(index, slot_count));
        }
      },
      node_);
}

// After false, `out` may already hold slots from the parts that were answered, for example the
// first value of an In whose second the index cannot settle. The caller must then discard it.
bool MetadataFilter::add_matching_slots(const MetadataIndex& index, SlotBits& out,
                                        std::optional<std::uint32_t> slot_count) const {
  return std::visit(
      [&](const auto& f) -> bool {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, Eq>) {
          // Reads the index's bitmap through the pointer, without the copy that exact_equal_slots
          // makes.
          const std::optional<const RoaringBitmap*> slots = equal_slots(index.field(f.field), f.value);
          if (!slots) return false;
          if (*slots != nullptr) out.add(**slots);
          return true;
        } else if constexpr (std::is_same_v<F, In>) {
          const FieldIndex* field = index.field(f.field);
          for (const JsonValue& value : f.values) {
            const std::optional<const RoaringBitmap*> slots = equal_slots(field, value);
            if (!slots) return false;
            if (*slots != nullptr) out.add(**slots);
          }
          return true;
        } else if constexpr (IS_COMPARISON<F>) {
          return add_range(index, f.field, f.bound, comparison_keys<F>, out);
        } else if constexpr (std::is_same_v<F, Or>) {
          for (const MetadataFilter& sub : f.filters) {
            // The parts write into the same set, which is itself the union, so overlapping slots
            // need no care.
            if (!sub.add_matching_slots(index, out, slot_count)) return false;
          }
          return true;
        } else {
          // An intersection or a negation needs the whole set of each part.
          std::optional<RoaringBitmap> slots = evaluate_bitmap(index, slot_count);
          if (!slots) return false;
          out.add(*slots);
          return true;
        }
      },
      node_);
}

// False means either that the index cannot answer or that more than `limit` slots match, and the
// caller cannot tell which. `out` is unchanged in both cases.
bool MetadataFilter::list_matching_slots(const MetadataIndex& index,
                                         std::vector<std::uint32_t>& out,
                                         std::size_t limit) const {
  return std::visit(
      [&](const auto& f) -> bool {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, Eq>) {
          const std::optional<const RoaringBitmap*> slots = equal_slots(index.field(f.field), f.value);
          if (!slots) return false;
          if (*slots == nullptr) return true;
          // Wraps the single bitmap as a sequence of one, so the limit check is shared with the
          // ranges.
          return append_slots(std::span<const RoaringBitmap>(*slots, 1), out, limit);
        } else if constexpr (IS_COMPARISON<F>) {
          return list_range(index, f.field, f.bound, comparison_keys<F>, out, limit);
        } else {
          // Lists of values may repeat a value, and the other nodes combine
          // answers that share slots.
          return false;
        }
      },
      node_);
}

bool MetadataFilter::matches(const JsonValue& metadata) const {
  // A chain of Not is walked, not recursed into, and negates once per link.
  const MetadataFilter* filter = this;
  // Tracks whether the number of links so far is odd: Not(Not(Eq)) flips twice and leaves the
  // result of Eq as it is.
  bool negate = false;
  while (const Not* n = std::get_if<Not>(&filter->node_)) {
    negate = !negate;
    filter = n->filter.get();
  }
  const bool result = std::visit(
      [&metadata](const auto& f) -> bool {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, Eq>) {
          const JsonValue* value = metadata.find(f.field);
          return value != nullptr && filter_values_equal(*value, f.value);
        } else if constexpr (std::is_same_v<F, Ne>) {
          const JsonValue* value = metadata.find(f.field);
          return value == nullptr || !filter_values_equal(*value, f.value);
        } else if constexpr (std::is_same_v<F, Gte>) {
          return number_matches(metadata, f.field, f.bound, [](double x, double v) { return x >= v; });
        } else if constexpr (std::is_same_v<F, Lt>) {
          return number_matches(metadata, f.field, f.bound, [](double x, double v) { return x < v; });
        } else if constexpr (std::is_same_v<F, Gt>) {
          return number_matches(metadata, f.field, f.bound, [](double x, double v) { return x > v; });
        } else if constexpr (std::is_same_v<F, Lte>) {
          return number_matches(metadata, f.field, f.bound, [](double x, double v) { return x <= v; });
        } else if constexpr (std::is_same_v<F, In>) {
          const JsonValue* value = metadata.find(f.field);
          if (value == nullptr) return false;
          for (const JsonValue& candidate : f.values) {
            if (filter_values_equal(*value, candidate)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<F, Contains>) {
          const JsonValue* value = metadata.find(f.field);
          // Only a string member can contain the needle; a number or an array fails without being
          // converted to text.
          const std::string* text = value == nullptr ? nullptr : value->if_string();
          return text != nullptr && text->find(f.needle) != std::string::npos;
        } else if constexpr (std::is_same_v<F, And>) {
          // Stops at the first part that fails, and holds when there are no parts.
          for (const MetadataFilter& sub : f.filters) {
            if (!sub.matches(metadata)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<F, Or>) {
          for (const MetadataFilter& sub : f.filters) {
            if (sub.matches(metadata)) return true;
          }
          return false;
        } else {
          static_assert(std::is_same_v<F, Not>);
          return false;  // unreachable: the loop above consumed every Not
        }
      },
      filter->node_);
  // Inequality of two bools inverts the result exactly when `negate` is set.
  return result != negate;
}

}  // namespace ruvonex::vector::store
