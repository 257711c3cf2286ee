/*
 * Checks that a metadata filter selects the same slots by each route: the compressed bitmap, the
 * slot set, the plain list and a record-by-record match. The fixture keeps a metadata index and
 * the records themselves side by side; add fills both, so a record's position is its slot. Tests
 * send a filter through from_index, which compares the index's answers with per_record as the
 * reference and returns the slots, or nothing when the index cannot answer. Hand-written cases pin
 * down single rules, and a seeded random run repeats the same comparison over mixed metadata and
 * nested filters.
 */
#include "src/vector/store/filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

namespace ruvonex::vector::store::filter_test {
namespace {

using metadata::DEFAULT_METADATA;
using metadata::MetadataIndex;
using types::JsonValue;
using Object = JsonValue::Object;
using Array = JsonValue::Array;
using F = MetadataFilter;

constexpr double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Keeps the bitmap's iteration order. The comparisons with per_record, which lists slots in
// ascending order, therefore need the bitmap to iterate in ascending order too.
std::vector<std::uint32_t> slots_of(const types::RoaringBitmap& bitmap) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t slot : bitmap) out.push_back(slot);
  return out;
}

// Records indexed at slots 0, 1, 2, ... in order.
class FilterOnRecords : public ::testing::Test {
 protected:
  // The slot is the size before the append, so the first record gets 0. Indexing comes before the
  // move, which would leave nothing to index. A record without metadata still takes up a slot but
  // never reaches the index.
  void add(std::optional<JsonValue> metadata) {
    const auto slot = static_cast<std::uint32_t>(records_.size());
    if (metadata) index_.index_json(slot, *metadata);
    records_.push_back(std::move(metadata));
  }

  // The reference answer: it asks matches about each record in turn and never touches the index.
  // Slots come out ascending and once each.
  std::vector<std::uint32_t> per_record(const MetadataFilter& filter) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t slot = 0; slot < records_.size(); ++slot) {
      if (filter.matches(records_[slot] ? *records_[slot] : DEFAULT_METADATA)) out.push_back(slot);
    }
    return out;
  }

  // The bitmap answer given the slot count, after checking that it agrees
  // with the per-record one, that the slot set built key by key is the same
  // answer, and that without the slot count the index answers the same or
  // not at all.
  std::optional<std::vector<std::uint32_t>> from_index(const MetadataFilter& filter) const {
    // Counts the records without metadata as well, so a complement taken below this number can
    // include their slots.
    const auto count = static_cast<std::uint32_t>(records_.size());
    std::optional<types::RoaringBitmap> bitmap = filter.evaluate_bitmap(index_, count);
    SlotBits bits;
    const bool answered = filter.add_matching_slots(index_, bits, count);
    // These checks are EXPECTs because a fatal ASSERT only compiles in a function returning void.
    // The early return below, not an assertion, is what keeps a missing bitmap from being
    // dereferenced.
    EXPECT_EQ(answered, bitmap.has_value());
    expect_listing_agrees(filter, bitmap);
    if (!bitmap) {
      // The slot count can only add answers: a filter that has none with the count must have none
      // without it.
      EXPECT_EQ(filter.evaluate_bitmap(index_), std::nullopt);
      return std::nullopt;
    }
    // No uncounted answer is accepted here, since negations need the count. An uncounted answer
    // that does come must be the same one.
    if (std::optional<types::RoaringBitmap> uncounted = filter.evaluate_bitmap(index_)) {
      EXPECT_EQ(slots_of(*uncounted), slots_of(*bitmap));
    }
    EXPECT_EQ(slots_of(*bitmap), per_record(filter));
    std::vector<std::uint32_t> listed;
    bits.to_slots(listed);
    // The slot set is compared unsorted, so to_slots has to produce ascending order as well as the
    // right members.
    EXPECT_EQ(listed, slots_of(*bitmap));
    EXPECT_EQ(bits.count(), listed.size());
    return slots_of(*bitmap);
  }

  // Where the filter's slots can be listed, the list holds the bitmap's
  // slots once each, after what the buffer held; past the limit, or where it
  // cannot be listed, the buffer is left as it was.
  void expect_listing_agrees(const MetadataFilter& filter,
                             const std::optional<types::RoaringBitmap>& bitmap) const {
    // A marker already in the buffer shows that listing appends to it and does not clear or
    // overwrite it.
    constexpr std::uint32_t KEPT = 0xABCD;
    std::vector<std::uint32_t> listed = {KEPT};
    // With the largest possible limit, a refusal can only come from the kind of filter, not from
    // the size of the answer.
    if (!filter.list_matching_slots(index_, listed, std::numeric_limits<std::size_t>::max())) {
      EXPECT_EQ(listed, std::vector<std::uint32_t>{KEPT});
      return;
    }
    // A listed answer requires a bitmap answer. The fatal check leaves this helper before the
    // bitmap is dereferenced below; the calling from_index carries on.
    ASSERT_TRUE(bitmap.has_value());
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.front(), KEPT);
    std::vector<std::uint32_t> slots(listed.begin() + 1, listed.end());
    // The list comes in no particular order, so it is sorted before comparing. Sorting keeps
    // duplicates, so a slot listed twice still fails the comparison.
    std::sort(slots.begin(), slots.end());
    EXPECT_EQ(slots, slots_of(*bitmap));
    // An empty answer is left out because its size minus one would wrap round to a huge limit.
    if (!slots.empty()) {
      std::vector<std::uint32_t> short_of_room = {KEPT};
      // The limit is inclusive: an answer of three slots is refused at limit 2 with the buffer
      // untouched, and listed at limit 3.
      EXPECT_FALSE(filter.list_matching_slots(index_, short_of_room, slots.size() - 1));
      EXPECT_EQ(short_of_room, std::vector<std::uint32_t>{KEPT});
      std::vector<std::uint32_t> exact_room;
      EXPECT_TRUE(filter.list_matching_slots(index_, exact_room, slots.size()));
      EXPECT_EQ(exact_room.size(), slots.size());
    }
  }

  MetadataIndex index_;
  // Indexed by slot; an empty entry is a record without metadata. It must change together with
  // index_, or the reference answer and the index drift apart.
  std::vector<std::optional<JsonValue>> records_;
};

using Slots = std::vector<std::uint32_t>;

TEST_F(FilterOnRecords, EmptyAndAndOr) {
  add(JsonValue(Object{{"a", 1}}));
  EXPECT_EQ(from_index(F::And{}), Slots{0});
  // An empty And selects everything, and without a slot count the index does not know how far
  // everything reaches.
  EXPECT_EQ(MetadataFilter(F::And{}).evaluate_bitmap(index_), std::nullopt);
  EXPECT_EQ(per_record(F::And{}), Slots{0});
  EXPECT_EQ(from_index(F::Or{}), Slots{});
  EXPECT_EQ(per_record(F::Or{}), Slots{});
}

TEST_F(FilterOnRecords, OneUnanswerablePartMakesTheWholeUnanswerable) {
  add(JsonValue(Object{{"a", 1}, {"b", 2}}));
  add(JsonValue(Object{{"a", 1}, {"b", 3}}));
  F eq = F::Eq{"a", 1};
  F ne = F::Ne{"b", 2};
  F substring = F::Contains{"b", "2"};  // b is a numeric field: its strings are not indexed
  EXPECT_EQ(from_index(eq), (Slots{0, 1}));
  // eq gives slots 0 and 1; ne is the complement of slot 0 within two slots, which is slot 1.
  // Their intersection is slot 1.
  EXPECT_EQ(from_index(F::And{{eq, ne}}), Slots{1});
  EXPECT_EQ(from_index(F::Or{{eq, ne}}), (Slots{0, 1}));
  EXPECT_EQ(from_index(F::And{{eq, substring}}), std::nullopt);
  EXPECT_EQ(from_index(F::Or{{eq, substring}}), std::nullopt);
  // An unanswerable filter stays unanswerable when negated. Treating it as an empty answer would
  // turn the negation into every slot.
  EXPECT_EQ(from_index(F::Not(substring)), std::nullopt);
  EXPECT_EQ(per_record(F::And{{eq, ne}}), Slots{1});
  EXPECT_EQ(from_index(F::And{{eq, F::Eq{"b", 3}}}), Slots{1});
  EXPECT_EQ(from_index(F::Or{{F::Eq{"b", 2}, F::Eq{"b", 3}}}), (Slots{0, 1}));
}

TEST_F(FilterOnRecords, EqualityAndMembershipOnKeywords) {
  add(JsonValue(Object{{"city", "Rome"}}));
  add(JsonValue(Object{{"city", "Oslo"}}));
  // Either outcome passes for a value that no record holds: an empty answer from the index, or no
  // answer and then an empty one from the records.
  EXPECT_EQ(from_index(F::Eq{"city", "Paris"}).value_or(per_record(F::Eq{"city", "Paris"})), Slots{});
  EXPECT_EQ(from_index(F::In{"city", {"Paris", "Rome"}}), Slots{0});
  EXPECT_EQ(from_index(F::In{"city", {}}), Slots{});
  EXPECT_EQ(from_index(F::In{"nowhere", {"Rome"}}), Slots{});
}

TEST_F(FilterOnRecords, NumbersCompareAsDoublesOnBothPaths) {
  add(JsonValue(Object{{"n", 1}}));
  add(JsonValue(Object{{"n", 1.0}}));
  add(JsonValue(Object{{"n", -0.0}}));
  add(JsonValue(Object{{"n", true}}));  // not a number, and not indexed under a numeric field
  EXPECT_EQ(from_index(F::Eq{"n", 1}), (Slots{0, 1}));
  EXPECT_EQ(from_index(F::Eq{"n", 1.0}), (Slots{0, 1}));
  // Zero finds the record holding -0.0, because the two are equal as doubles; 7 is held by no
  // record and adds nothing.
  EXPECT_EQ(from_index(F::In{"n", {0, 7}}), Slots{2});
  EXPECT_EQ(per_record(F::Eq{"n", true}), Slots{3});
  // The bool at slot 3 is not in the numeric field, so the index cannot say.
  EXPECT_EQ(from_index(F::Eq{"n", true}), std::nullopt);
  // The value 1 alone would give slots 0 and 1, but the list also needs the bool, which the index
  // cannot decide. A partial answer would silently lose slot 3.
  EXPECT_EQ(from_index(F::In{"n", {1, true}}), std::nullopt);
}

// The bound 10 is also a stored value, so inclusive and strict comparisons differ in slot 1. The
// string at slot 3 stays outside every range, even the one starting at minus infinity.
TEST_F(FilterOnRecords, RangesOverNumericKeys) {
  add(JsonValue(Object{{"price", 5}}));
  add(JsonValue(Object{{"price", 10.0}}));
  add(JsonValue(Object{{"price", 20}}));
  add(JsonValue(Object{{"price", "5"}}));
  struct Case {
    MetadataFilter filter;
    Slots expected;
  } cases[] = {
      {F::Gte{"price", 10}, {1, 2}}, {F::Gt{"price", 10}, {2}},    {F::Lt{"price", 10}, {0}},
      {F::Lte{"price", 10}, {0, 1}}, {F::Gte{"price", INF}, {}},   {F::Lte{"price", -INF}, {}},
      {F::Gte{"price", -INF}, {0, 1, 2}}, {F::Gte{"price", NaN}, {}}, {F::Lt{"price", NaN}, {}},
      {F::Lte{"price", NaN}, {}},   {F::Gt{"price", NaN}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_index(c.filter), c.expected);
    EXPECT_EQ(per_record(c.filter), c.expected);
  }
  // A range over a field the index has never seen gets no answer, unlike In on an unknown field,
  // which is answered as empty.
  EXPECT_EQ(from_index(F::Gt{"missing", 1}), std::nullopt);
}

TEST_F(FilterOnRecords, NullArraysAndOtherKindsFallBackToRecords) {
  add(JsonValue(Object{{"tag", nullptr}}));
  add(JsonValue(Object{{"tag", Array{"ann"}}}));
  add(JsonValue(Object{{"tag", "x"}}));
  add(JsonValue(Object{{"tag", 5}}));  // the field is a keyword field: 5 is not indexed
  // Slot 0 holds a real null, which only the record-by-record path finds; a caller that took the
  // missing answer for an empty one would lose it.
  EXPECT_EQ(from_index(F::In{"tag", {nullptr}}), std::nullopt);
  EXPECT_EQ(per_record(F::In{"tag", {nullptr}}), Slots{0});
  EXPECT_EQ(from_index(F::Eq{"tag", Array{"ann"}}), std::nullopt);
  EXPECT_EQ(per_record(F::Eq{"tag", Array{"ann"}}), Slots{1});
  EXPECT_EQ(per_record(F::Eq{"tag", Array{"ann"}}), Slots{1});
  EXPECT_EQ(from_index(F::In{"tag", {5}}), std::nullopt);
  EXPECT_EQ(per_record(F::In{"tag", {5.0}}), Slots{3});
  EXPECT_EQ(from_index(F::In{"tag", {"x"}}), Slots{2});
}

// Equal filters written differently: the index answers each of them, so a
// search takes the same path whichever form it is given.
TEST_F(FilterOnRecords, EquivalentShapesAllAnswerFromTheIndex) {
  const char* letters[] = {"a", "b", "c", "z"};
  // Every fourth record holds "z": slots 3, 7 and so on up to 39, ten in all.
  for (int i = 0; i < 40; ++i) add(JsonValue(Object{{"first", letters[i % 4]}, {"n", i}}));
  add(JsonValue(Object{{"n", 40}}));  // no "first"
  add(std::nullopt);                  // no metadata
  const F is_z = F::Eq{"first", "z"};
  const Slots expected = per_record(is_z);
  ASSERT_EQ(expected.size(), 10u);
  // The shapes built from negations also admit slots 40 and 41, which lack the field. The bound of
  // 39 on n removes them: slot 40 has n equal to 40, and slot 41 has no n.
  const MetadataFilter shapes[] = {
      is_z,
      F::In{"first", {"z"}},
      F::And{{F::Not(F::In{"first", {"a", "b", "c"}}), F::Lte{"n", 39}}},
      F::Not(F(F::Not(is_z))),
      F::And{{F::Ne{"first", "a"}, F::Ne{"first", "b"}, F::Ne{"first", "c"}, F::Lte{"n", 39}}},
      F::Or{{is_z, F::And{{is_z, F::Lt{"n", 5}}}}},
      F::Contains{"first", "z"},
      F::And{{F::Not(F::Or{{F::Eq{"first", "a"}, F::In{"first", {"b", "c"}}}}), F::Lte{"n", 39}}},
  };
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    SCOPED_TRACE(::testing::Message() << "shape " << i);
    EXPECT_EQ(from_index(shapes[i]), expected);
  }
  // A bare negation also selects the records without the field.
  EXPECT_EQ(from_index(F::Ne{"first", "z"}), per_record(F::Ne{"first", "z"}));
  // Of the 42 records, 30 hold another letter and two have no such field, which makes 32.
  EXPECT_EQ(per_record(F::Ne{"first", "z"}).size(), 32u);
}

// Covers rules that hold without an index: an absent member is not equal to null, substring search
// respects case and does not look inside arrays, and the string "5" is not a number for a range.
TEST(MetadataFilterMatches, Leaves) {
  const JsonValue person(Object{{"name", "Joanna"}, {"list", Array{"ann"}}, {"age", "5"}});
  struct Case {
    MetadataFilter filter;
    bool expected;
  } cases[] = {
      {F::Ne{"missing", 1}, true},
      {F::Eq{"missing", nullptr}, false},
      {F::Contains{"name", "ann"}, true},
      {F::Contains{"name", "Ann"}, false},
      {F::Contains{"name", ""}, true},
      {F::Contains{"list", "ann"}, false},
      {F::Contains{"missing", ""}, false},
      {F::Gt{"age", 1}, false},
      {F::Eq{"list", Array{"ann"}}, true},
      {F::Not(F(F::Not(F::Eq{"name", "Joanna"}))), true},
      {F::Not(F(F::Not(F(F::Not(F::Eq{"name", "Joanna"}))))), false},
      {F::In{"name", {}}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].filter.matches(person), cases[i].expected) << "case " << i;
  }
}

TEST(MetadataFilterMatches, NullMetadataOnlySatisfiesNe) {
  const JsonValue null;
  EXPECT_TRUE(MetadataFilter(F::Ne{"a", 1}).matches(null));
  // Metadata that is not an object has no members, so even a comparison with null fails. Each
  // element is wrapped in F because a braced list in a range-for needs a single element type.
  for (const MetadataFilter& f : {F(F::Eq{"a", nullptr}), F(F::Gte{"a", -INF}), F(F::In{"a", {nullptr}}),
                                   F(F::Contains{"a", ""})}) {
    EXPECT_FALSE(f.matches(null));
  }
}

TEST(MetadataFilterMatches, FilterEqualityComparesNumbersAsDoublesEverywhere) {
  EXPECT_TRUE(filter_values_equal(JsonValue(1), JsonValue(1.0)));
  EXPECT_TRUE(filter_values_equal(JsonValue(Array{1, Object{{"k", 2}}}),
                                  JsonValue(Array{1.0, Object{{"k", 2.0}}})));
  // The values agree but the keys differ, so the objects are unequal.
  EXPECT_FALSE(filter_values_equal(JsonValue(Object{{"k", 2}}), JsonValue(Object{{"j", 2}})));
  EXPECT_FALSE(filter_values_equal(JsonValue(true), JsonValue(1)));
  EXPECT_FALSE(filter_values_equal(JsonValue(Array{1}), JsonValue(Array{1, 1})));
}

TEST(MetadataFilter, CopiesAreDeep) {
  MetadataFilter original = F::Not(F::Eq{"a", 1});
  MetadataFilter copy = original;
  original = F::Eq{"b", 2};
  const JsonValue record(Object{{"a", 1}});
  // The copy owns its inner filter and still demands that a is not 1, which this record fails. The
  // reassigned original now wants b, which the record lacks.
  EXPECT_FALSE(copy.matches(record));
  EXPECT_FALSE(original.matches(record));
}

// Random metadata and random filters: wherever the index answers, it gives
// exactly the slots that per-record evaluation accepts.
class RandomAgreement : public FilterOnRecords {
 protected:
  // With only four names, random filters often hit fields that the random records hold.
  static constexpr const char* FIELDS[] = {"f0", "f1", "f2", "f3"};

  JsonValue random_value(int depth = 0) {
    // Arrays and objects are the last two choices and are offered only at depth 0, so a value
    // nests one level at most.
    switch (pick(depth > 0 ? 9 : 11)) {
      // The cast comes before the subtraction: pick is unsigned, and 0 minus 1 would wrap. The
      // results run from -1 to 3 and overlap the doubles below, so 1 meets 1.0.
      case 0: return JsonValue(static_cast<int>(pick(5)) - 1);
      case 1: case 2: {
        const double doubles[] = {-0.0, 0.0, 1.0, 1.5, 2.0, 3.0, -1.0};
        return JsonValue(doubles[pick(std::size(doubles))]);
      }
      case 3: return JsonValue(pick(2) == 0);
      case 4: case 5: {
        const char* strings[] = {"a", "b", "ab", "", "B"};
        return JsonValue(strings[pick(std::size(strings))]);
      }
      case 6: return JsonValue();
      case 7: return JsonValue(static_cast<std::int64_t>(pick(3)));
      case 8: return JsonValue(std::numeric_limits<double>::max());
      case 9: {
        Array items;
        for (std::size_t i = pick(3); i > 0; --i) items.push_back(random_value(depth + 1));
        return JsonValue(std::move(items));
      }
      default:
        return JsonValue(Object{{"x", random_value(depth + 1)}});
    }
  }

  std::string random_field() { return FIELDS[pick(std::size(FIELDS))]; }

  double random_bound() {
    const double bounds[] = {-1, 0, -0.0, 1, 1.5, 2, 3, NaN, INF, -INF,
                             std::numeric_limits<double>::max()};
    return bounds[pick(std::size(bounds))];
  }

  MetadataFilter random_filter(int depth) {
    // The last three choices build And, Or and Not, and are offered only below depth 3. Recursion
    // therefore ends in a leaf after at most three nested combinations.
    switch (pick(depth < 3 ? 12 : 9)) {
      case 0: return F::Eq{random_field(), random_value()};
      case 1: return F::Ne{random_field(), random_value()};
      case 2: return F::Gte{random_field(), random_bound()};
      case 3: return F::Lt{random_field(), random_bound()};
      case 4: return F::Gt{random_field(), random_bound()};
      case 5: return F::Lte{random_field(), random_bound()};
      case 6: {
        std::vector<JsonValue> values;
        for (std::size_t i = pick(4); i > 0; --i) values.push_back(random_value());
        return F::In{random_field(), std::move(values)};
      }
      case 7: return F::Contains{random_field(), pick(2) ? "a" : ""};
      case 8: return F::Eq{random_field(), random_value()};
      case 9: case 10: {
        std::vector<MetadataFilter> subs;
        // Draws zero to three sub-filters, so the empty And and the empty Or occur as well.
        for (std::size_t i = pick(4); i > 0; --i) subs.push_back(random_filter(depth + 1));
        if (pick(2) == 0) return F::And{std::move(subs)};
        return F::Or{std::move(subs)};
      }
      default:
        // The argument is already a MetadataFilter, so a Not inside it is wrapped as a further
        // negation and not copied.
        return F::Not(random_filter(depth + 1));
    }
  }

  // Both ends of the distribution are inclusive, giving 0 to n - 1. n must be at least 1, since 0
  // would wrap to the largest value.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // The fixed seed makes a failing filter number reproducible with the same standard library, as
  // long as the order of draws stays unchanged.
  std::mt19937_64 rng_{20240611};
};

TEST_F(RandomAgreement, BitmapAnswersEqualPerRecordAnswers) {
  for (int r = 0; r < 300; ++r) {
    switch (pick(10)) {
      case 0: add(std::nullopt); break;
      case 1: add(random_value()); break;  // often not an object
      default: {
        Object members;
        for (std::size_t f = 0; f < std::size(FIELDS); ++f) {
          // Each field is present in about three of four objects, so absent members are tested
          // too.
          if (pick(4) != 0) members.insert_or_assign(FIELDS[f], random_value());
        }
        add(JsonValue(std::move(members)));
      }
    }
  }
  // Deleted records leave the index; their slots must never come back.
  for (std::uint32_t slot = 0; slot < records_.size(); slot += 7) {
    index_.remove(slot);
    // The slot still counts towards the total, so negations can select it. Clearing the record
    // makes the reference treat it as one without metadata, matching the index after the removal.
    records_[slot] = std::nullopt;
  }

  int answered = 0;
  for (int i = 0; i < 3000; ++i) {
    MetadataFilter filter = random_filter(0);
    SCOPED_TRACE(::testing::Message() << "filter #" << i);
    if (!from_index(filter)) continue;  // which checks both index answers against the records
    ++answered;
    // Stops at the first disagreement, so the trace names one filter and the output is not
    // flooded.
    if (HasFailure()) return;
  }
  // Unanswered filters are skipped, so without this floor an index that declined nearly everything
  // would still pass.
  EXPECT_GT(answered, 500);
}

}  // namespace
}  // namespace ruvonex::vector::store::filter_test
