/*
 * Checks the in-memory metadata index: which JSON members get indexed and under what kind, how
 * removal cleans up, and what the numeric range queries return. Most tests fill an index through
 * index_json, change it with remove or remove_slots, and read the bitmaps back through field_as
 * and slots_of. The two randomized tests keep a simple model beside the index and compare against
 * it; their generators start from constants, so a failing run repeats exactly.
 */
#include "src/vector/metadata/metadata_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace ruvonex::vector::metadata {
namespace {

using types::JsonValue;
using Object = JsonValue::Object;

// Roaring bitmaps iterate in ascending order, so the result can be compared with a sorted literal
// whatever order the slots were added in.
std::vector<std::uint32_t> slots_of(const types::RoaringBitmap& bitmap) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t slot : bitmap) out.push_back(slot);
  return out;
}

// Throws when the field is missing, and std::get throws when it has another kind, so a wrong index
// fails the test instead of dereferencing null. The reference points into the index and must not
// outlive it.
template <typename Kind>
const Kind& field_as(const MetadataIndex& index, std::string_view name) {
  const FieldIndex* field = index.field(name);
  if (field == nullptr) throw std::runtime_error("no field " + std::string(name));
  return std::get<Kind>(*field);
}

TEST(MetadataIndex, IndexesOnlyScalarTopLevelMembers) {
  MetadataIndex index;
  index.index_json(0, JsonValue(Object{{"a", 1},
                                       {"b", "x"},
                                       {"c", true},
                                       {"d", nullptr},
                                       {"e", JsonValue::Array{1, 2}},
                                       {"f", Object{{"g", 1}}}}));
  EXPECT_EQ(index.fields().size(), 3u);
  EXPECT_EQ(slots_of(field_as<NumericIndex>(index, "a").entries.at(1.0)),
            (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(slots_of(field_as<KeywordIndex>(index, "b").terms.at("x")),
            (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(slots_of(field_as<BooleanIndex>(index, "c").true_docs), (std::vector<std::uint32_t>{0}));
  // Null, arrays and nested objects create no field at all, not even an empty one. "g" is looked
  // up too, to show that the object under "f" is not flattened into the top level.
  for (const char* skipped : {"d", "e", "f", "g"}) EXPECT_EQ(index.field(skipped), nullptr);
}

TEST(MetadataIndex, NonObjectMetadataIndexesNothing) {
  MetadataIndex index;
  // The last value is an array holding an object with a scalar member: index_json does not descend
  // into it to find "a".
  for (const JsonValue& v : {JsonValue("red"), JsonValue(3), JsonValue(), JsonValue(JsonValue::Array{Object{{"a", 1}}})}) {
    index.index_json(0, v);
  }
  EXPECT_TRUE(index.fields().empty());
}

TEST(MetadataIndex, FirstValueFixesTheFieldKind) {
  MetadataIndex index;
  index.index_json(0, JsonValue(Object{{"color", "red"}}));
  // The field is already a keyword field, so the number and the boolean are dropped without an
  // error, and neither is turned into a term such as "5".
  index.index_json(1, JsonValue(Object{{"color", 5}}));
  index.index_json(2, JsonValue(Object{{"color", false}}));
  const auto& keyword = field_as<KeywordIndex>(index, "color");
  ASSERT_EQ(keyword.terms.size(), 1u);
  EXPECT_EQ(slots_of(keyword.terms.at("red")), (std::vector<std::uint32_t>{0}));
}

TEST(MetadataIndex, IntegersDoublesAndSignedZerosShareKeys) {
  MetadataIndex index;
  index.index_json(0, JsonValue(Object{{"n", 3}}));
  index.index_json(1, JsonValue(Object{{"n", 3.0}}));
  index.index_json(2, JsonValue(Object{{"n", -0.0}}));
  index.index_json(3, JsonValue(Object{{"n", 0}}));
  const auto& numeric = field_as<NumericIndex>(index, "n");
  // Four values give two keys: 3 and 3.0 are the same double, and -0.0 shares its entry with 0.
  // Two separate zero entries would split slots 2 and 3.
  ASSERT_EQ(numeric.entries.size(), 2u);
  EXPECT_EQ(slots_of(numeric.entries.at(3.0)), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(slots_of(numeric.entries.at(0.0)), (std::vector<std::uint32_t>{2, 3}));
}

TEST(MetadataIndex, ReindexedBooleanMovesBetweenBitmaps) {
  MetadataIndex index;
  index.index_json(4, JsonValue(Object{{"ok", true}}));
  // No remove comes between the two calls, so index_json itself has to clear slot 4 from the true
  // bitmap when it adds it to the false one.
  index.index_json(4, JsonValue(Object{{"ok", false}}));
  const auto& boolean = field_as<BooleanIndex>(index, "ok");
  EXPECT_TRUE(boolean.true_docs.isEmpty());
  EXPECT_EQ(slots_of(boolean.false_docs), (std::vector<std::uint32_t>{4}));
}

TEST(MetadataIndex, RemoveDropsEmptiedTermsAndKeysButKeepsFields) {
  MetadataIndex index;
  index.index_json(0, JsonValue(Object{{"color", "red"}, {"n", 1}, {"ok", true}}));
  index.index_json(1, JsonValue(Object{{"color", "blue"}, {"n", 1}, {"ok", true}}));
  index.remove(0);
  const auto& keyword = field_as<KeywordIndex>(index, "color");
  EXPECT_FALSE(keyword.terms.contains("red"));
  EXPECT_EQ(slots_of(keyword.terms.at("blue")), (std::vector<std::uint32_t>{1}));
  // Both slots had n = 1, so the key stays with slot 1 left in it, while "red" had no slot but 0
  // and went away.
  EXPECT_EQ(slots_of(field_as<NumericIndex>(index, "n").entries.at(1.0)),
            (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(slots_of(field_as<BooleanIndex>(index, "ok").true_docs), (std::vector<std::uint32_t>{1}));

  index.remove(1);
  index.remove(9);  // in no bitmap: harmless
  EXPECT_TRUE(field_as<KeywordIndex>(index, "color").terms.empty());
  EXPECT_TRUE(field_as<NumericIndex>(index, "n").entries.empty());
  EXPECT_EQ(index.fields().size(), 3u);

  // The emptied field keeps its kind.
  index.index_json(2, JsonValue(Object{{"color", 7}}));
  EXPECT_TRUE(field_as<KeywordIndex>(index, "color").terms.empty());
}

// A stored index comes from a file and may hold what index_json never
// makes: here one slot under many keys of a field, a NaN key among them.
TEST(MetadataIndex, RemoveTakesASlotOutOfEveryKeyOfAStoredIndex) {
  NumericIndex numeric;
  for (int key = 1; key <= 20; ++key) numeric.entries[key].add(5);
  // The keys must be ordered in a way that gives NaN a place of its own. Under plain `<`, NaN
  // counts as equivalent to whatever key it is compared with and would fall onto an existing
  // entry.
  numeric.entries[std::numeric_limits<double>::quiet_NaN()].add(5);
  // Slot 6 keeps key 3 alive, so the removal has to tell an entry that becomes empty from one that
  // merely shrinks.
  numeric.entries[3].add(6);
  MetadataIndex::Fields fields;
  fields.emplace("n", std::move(numeric));
  // Building from Fields goes round index_json, which is what lets slot 5 stand under 21 keys of
  // one field.
  MetadataIndex index(std::move(fields));
  index.remove(5);
  const auto& entries = field_as<NumericIndex>(index, "n").entries;
  // Twenty of the 21 entries held slot 5 alone and must be gone; key 3 remains with slot 6.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->first, 3.0);
  EXPECT_EQ(slots_of(entries.begin()->second), (std::vector<std::uint32_t>{6}));
}

TEST(MetadataIndex, RemoveSlotsEqualsRemovingEachSlot) {
  auto build = [] {
    MetadataIndex index;
    // Gives blue {0, 2, 4} and red {1, 3, 5}; n = 0 {0, 1}, 1 {2, 3}, 2 {4, 5}; ok true {0, 1, 2}
    // and false {3, 4, 5}.
    for (std::uint32_t slot = 0; slot < 6; ++slot) {
      index.index_json(slot, JsonValue(Object{{"color", slot % 2 ? "red" : "blue"},
                                              {"n", static_cast<int>(slot / 2)},
                                              {"ok", slot < 3}}));
    }
    return index;
  };
  MetadataIndex one_by_one = build();
  MetadataIndex at_once = build();
  types::RoaringBitmap gone;
  // Slots 0 and 1 together empty key n = 0, slot 3 leaves n = 1 with slot 2, and slot 9 is in no
  // bitmap, so it must change nothing in either form of removal.
  for (std::uint32_t slot : {0u, 1u, 3u, 9u}) {
    one_by_one.remove(slot);
    gone.add(slot);
  }
  at_once.remove_slots(gone);
  EXPECT_FALSE(field_as<NumericIndex>(at_once, "n").entries.contains(0.0));  // emptied key dropped
  const auto& keyword = field_as<KeywordIndex>(at_once, "color").terms;
  // With equal sizes, finding each term of one map in the other is enough to prove that the term
  // sets are the same.
  ASSERT_EQ(keyword.size(), field_as<KeywordIndex>(one_by_one, "color").terms.size());
  for (const auto& [term, slots] : keyword) {
    EXPECT_EQ(slots, field_as<KeywordIndex>(one_by_one, "color").terms.at(term)) << term;
  }
  EXPECT_EQ(field_as<NumericIndex>(at_once, "n").entries,
            field_as<NumericIndex>(one_by_one, "n").entries);
  EXPECT_EQ(field_as<BooleanIndex>(at_once, "ok").true_docs,
            field_as<BooleanIndex>(one_by_one, "ok").true_docs);
  EXPECT_EQ(field_as<BooleanIndex>(at_once, "ok").false_docs,
            field_as<BooleanIndex>(one_by_one, "ok").false_docs);
}

// Whether two indexes hold the same fields, terms, keys and bitmaps.
bool same_index(const MetadataIndex& a, const MetadataIndex& b) {
  if (a.fields().size() != b.fields().size()) return false;
  for (const auto& [name, field] : a.fields()) {
    const FieldIndex* other = b.field(name);
    // The kinds must agree before the std::get calls below, which would throw on a different
    // alternative instead of returning false.
    if (other == nullptr || other->index() != field.index()) return false;
    if (const auto* keyword = std::get_if<KeywordIndex>(&field)) {
      const auto& terms = std::get<KeywordIndex>(*other).terms;
      if (terms.size() != keyword->terms.size()) return false;
      for (const auto& [term, slots] : keyword->terms) {
        auto it = terms.find(term);
        if (it == terms.end() || it->second != slots) return false;
      }
    } else if (const auto* boolean = std::get_if<BooleanIndex>(&field)) {
      const auto& o = std::get<BooleanIndex>(*other);
      if (o.true_docs != boolean->true_docs || o.false_docs != boolean->false_docs) return false;
    } else if (std::get<NumericIndex>(*other).entries != std::get<NumericIndex>(field).entries) {
      return false;
    }
  }
  return true;
}

// Random replacements and removals of a few slots, checked after each step
// against an index built afresh from the slots' current metadata and against
// the same steps taken with remove_slots (one walk over every bitmap); a copy
// taken midway goes on by itself and must stay right too.
TEST(MetadataIndex, RemoveMatchesARebuiltIndexThroughRandomChanges) {
  const std::vector<JsonValue> values = {
      JsonValue(Object{{"k", "red"}, {"n", 1}, {"b", true}}),
      JsonValue(Object{{"k", "blue"}, {"n", -0.0}, {"b", false}}),
      JsonValue(Object{{"k", "red"}, {"n", 0}}),
      JsonValue(Object{{"k", 3}, {"n", "x"}, {"b", 1}}),  // kinds other than the fields': not indexed
      JsonValue(Object{{"n", 2.5}, {"k", "green"}, {"b", true}}),
      JsonValue(Object{}),
      JsonValue(7),
  };
  // A slot that stays fixes every field's kind first, as in the rebuilt index.
  const std::uint32_t FIXED = 1000;
  // Slot 1000 lies outside the range of slots drawn below, so it is never removed and no field
  // loses its last entry. Without it, a field's kind could depend on which value arrived first,
  // and a rebuild in slot order could choose differently from the changed index.
  const JsonValue fixed(Object{{"k", "seed"}, {"n", 100}, {"b", false}});
  constexpr std::uint32_t SLOTS = 12;
  std::map<std::uint32_t, std::size_t> model;  // slot → index into values
  MetadataIndex index, walked;
  std::optional<MetadataIndex> copy;
  std::map<std::uint32_t, std::size_t> copy_model;
  index.index_json(FIXED, fixed);
  walked.index_json(FIXED, fixed);
  // Indexes the fixed slot first, then the model's slots in ascending order. The order of past
  // changes is lost on purpose: the index may depend on the current values alone.
  auto rebuilt = [&](const std::map<std::uint32_t, std::size_t>& of) {
    MetadataIndex out;
    out.index_json(FIXED, fixed);
    for (const auto& [slot, v] : of) out.index_json(slot, values[v]);
    return out;
  };
  std::uint64_t state = 12345;
  auto next = [&](std::uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Drops the low 33 bits, because the low bits of a generator modulo a power of two repeat
    // after short periods.
    return (state >> 33) % bound;
  };
  for (int step = 0; step < 3000; ++step) {
    const auto slot = static_cast<std::uint32_t>(next(SLOTS));
    const bool removes = next(3) == 0;
    // Drawn even in steps that only remove, so each step takes the same three draws before it
    // branches.
    const std::size_t v = next(values.size());
    types::RoaringBitmap one;
    one.add(slot);
    // The old values go out before the new ones come in, because the rebuilt index knows each slot
    // by its newest value alone. A slot going from the first value to the empty object, for
    // example, must leave "red", n = 1 and the true bitmap.
    index.remove(slot);
    walked.remove_slots(one);
    model.erase(slot);
    if (!removes) {
      index.index_json(slot, values[v]);
      walked.index_json(slot, values[v]);
      model[slot] = v;
    }
    // The copy is taken after this step's change, together with the model that describes it. From
    // then on it only loses slots, while the original goes on gaining them, so state shared
    // between the two would show up in either comparison.
    if (step == 1500) {
      copy = index;
      copy_model = model;
    }
    // Step 1500 is itself divisible by 3, so the copy has its first removal in the very step that
    // creates it.
    if (copy && step % 3 == 0) {
      copy->remove(slot);
      copy_model.erase(slot);
      ASSERT_TRUE(same_index(*copy, rebuilt(copy_model))) << "copy, step " << step;
    }
    ASSERT_TRUE(same_index(index, rebuilt(model))) << "step " << step;
    // Both are compared on content alone, so whatever remove keeps between calls may differ from
    // what remove_slots leaves behind.
    ASSERT_TRUE(same_index(index, walked)) << "step " << step;
    if (step % 500 == 0) {
      // Bulk removal drops what remove keeps, and remove builds it again.
      types::RoaringBitmap some;
      // The slot may be absent at the moment, which must be harmless. The outcome of this removal
      // is checked by the comparisons of the next step.
      some.add(static_cast<std::uint32_t>(next(SLOTS)));
      index.remove_slots(some);
      walked.remove_slots(some);
      for (std::uint32_t s : some) model.erase(s);
    }
  }
}

TEST(NumericIndex, RangesWalkTheKeyOrder) {
  NumericIndex numeric;
  const double keys[] = {-std::numeric_limits<double>::max(), -5, 0, 5, 10, 20};
  // Slot i stands for keys[i], so an expected {3, 4} below reads as the keys 5 and 10.
  for (std::uint32_t i = 0; i < std::size(keys); ++i) numeric.entries[keys[i]].add(i);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();

  // Both ends of get_range are included: key 5 gives slot 3 and key 10 gives slot 4.
  EXPECT_EQ(slots_of(numeric.get_range(5, 10)), (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(slots_of(numeric.get_range(-0.0, 0.0)), (std::vector<std::uint32_t>{2}));
  // An infinite bound acts as an open end and takes in even the lowest finite double.
  EXPECT_EQ(slots_of(numeric.get_range(-inf, -5)), (std::vector<std::uint32_t>{0, 1}));
  // Reversed bounds, and a NaN bound on the next line, give an empty result. Walking from the
  // lower bound to the upper one without such a check would start behind its own end.
  EXPECT_TRUE(numeric.get_range(10, 5).isEmpty());
  EXPECT_TRUE(numeric.get_range(nan, 5).isEmpty());
  // get_above and get_below leave out the bound itself: key 5 (slot 3) is missing here, and key 0
  // (slot 2) is missing from both queries around zero, whatever the zero's sign.
  EXPECT_EQ(slots_of(numeric.get_above(5)), (std::vector<std::uint32_t>{4, 5}));
  EXPECT_EQ(slots_of(numeric.get_above(-0.0)), (std::vector<std::uint32_t>{3, 4, 5}));
  EXPECT_EQ(slots_of(numeric.get_below(0.0)), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(NumericIndex{}.get_range(-inf, inf).isEmpty());
}

// Ranges whose keys hold few slots in all and ranges whose keys hold many
// (merged in different ways) give the union a set of every key's slots gives.
TEST(NumericIndex, RangesOfFewAndManySlotsMatchASetModel) {
  NumericIndex numeric;
  std::map<double, std::set<std::uint32_t>> model;
  std::uint64_t state = 3;
  for (std::uint32_t slot = 0; slot < 150'000; ++slot) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Spreads 150,000 slots over the keys 0 to 999, about 150 for each key.
    const double key = static_cast<double>((state >> 33) % 1000);
    numeric.entries[key].add(slot);
    model[key].insert(slot);
  }
  // The bounds go from no key at all (0.0) through one key of about 150 slots (1.0) and about
  // 15,000 slots (100.0) to all 150,000 (1000.0), so that both small and large unions are formed.
  for (double below : {0.0, 1.0, 2.0, 10.0, 40.0, 100.0, 999.0, 1000.0}) {
    std::vector<std::uint32_t> expected;
    for (auto it = model.begin(); it != model.lower_bound(below); ++it) {
      expected.insert(expected.end(), it->second.begin(), it->second.end());
    }
    // The slots were collected key by key, while a bitmap yields them in ascending order. Each
    // slot has one key, so there are no duplicates to drop.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(slots_of(numeric.get_below(below)), expected) << below;
  }
}

TEST(MetadataIndex, DefaultMetadataIsTheEmptyObject) {
  EXPECT_EQ(DEFAULT_METADATA, JsonValue::empty_object());
}

}  // namespace
}  // namespace ruvonex::vector::metadata
