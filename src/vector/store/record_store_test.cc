#include "src/vector/store/record_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "src/base/endian.h"
#include "src/distance/distance.h"
#include "src/vector/error/store_error.h"
#include "src/vector/store/errors_testing.h"

namespace ruvonex::vector::store::record_store_test {
namespace {

using types::JsonValue;

std::vector<std::uint32_t> bitmap_slots(const types::RoaringBitmap& bitmap) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t slot : bitmap) out.push_back(slot);
  return out;
}

using testing::error_of;

TEST(RecordStore, FirstVectorFixesTheDimension) {
  RecordStore store;
  EXPECT_EQ(store.dimensions(), 0u);
  EXPECT_EQ(store.set("a", {1, 2, 3, 4}, std::nullopt), 0u);
  EXPECT_EQ(store.dimensions(), 4u);

  EXPECT_EQ(error_of([&] { store.set("b", {1, 2, 3}, JsonValue(1)); }),
            "Vector dimension mismatch: expected 4, got 3");
  EXPECT_EQ(store.slot_count(), 1u);
  EXPECT_EQ(store.len(), 1u);
  EXPECT_FALSE(store.get_slot("b").has_value());

  // A failed replacement leaves the old record live.
  EXPECT_THROW(store.set("a", {1}, std::nullopt), StoreError);
  EXPECT_TRUE(store.is_live(0));
  EXPECT_EQ(store.get_slot("a"), 0u);
}

TEST(RecordStore, ReservedRoomTakesABatchWithoutMovingTheRows) {
  // Before the dimension is fixed (reserved at the batch's dimension) and
  // after (reserved at the table's width whatever the argument says).
  for (const bool fixed_first : {false, true}) {
    RecordStore store;
    if (fixed_first) store.set("first", {9, 9, 9}, std::nullopt);
    store.reserve_more(100000, fixed_first ? 1 : 3);
    const float* rows = store.with_vector_rows([](const auto& r) { return r.vector(0); });
    for (std::uint32_t i = 0; i < 100000; ++i) {
      std::string id = "r";
      id += std::to_string(i);
      store.set(std::move(id), {float(i), 1, 2}, std::nullopt);
    }
    EXPECT_EQ(store.with_vector_rows([](const auto& r) { return r.vector(0); }), rows) << fixed_first;
    const std::uint32_t last = fixed_first ? 100000 : 99999;
    EXPECT_EQ(store.get_by_slot(last)->vector, (std::vector<float>{99999, 1, 2})) << fixed_first;
    EXPECT_EQ(store.get_by_slot(0)->vector, (std::vector<float>{fixed_first ? 9.0f : 0.0f, fixed_first ? 9.0f : 1.0f,
                                                                fixed_first ? 9.0f : 2.0f}));
  }
}

// Batches of one record, each appending an empty slot and filling it, grow
// the table geometrically: its rows move a few times, not on every batch.
TEST(RecordStore, SmallBatchesGrowTheTableGeometrically) {
  RecordStore store;
  store.set("first", {9, 9, 9}, std::nullopt);
  const float* rows = store.with_vector_rows([](const auto& r) { return r.vector(0); });
  int moves = 0;
  for (std::uint32_t i = 0; i < 500; ++i) {
    const std::uint32_t slot = store.append_empty_slots(1, 3);
    std::string id = "r";
    id += std::to_string(i);
    store.fill(slot, std::move(id), std::vector<float>{float(i), 1, 2}, std::nullopt);
    const float* now = store.with_vector_rows([](const auto& r) { return r.vector(0); });
    if (now != rows) ++moves;
    rows = now;
  }
  EXPECT_LT(moves, 30);
  EXPECT_EQ(store.get_by_slot(500)->vector, (std::vector<float>{499, 1, 2}));
  EXPECT_EQ(store.get_by_slot(0)->vector, (std::vector<float>{9, 9, 9}));
}

// Slots appended empty read as empty until filled; filled, the table is the
// one set() builds for the same records in the same order, a repeated id
// included.
TEST(RecordStore, FilledSlotsGiveTheTableThatSetGives) {
  const std::vector<std::pair<std::string, std::vector<float>>> records = {
      {"a", {1, 2}}, {"b", {3, 4}}, {"a", {5, 6}}, {"c", {0, 7}}};
  RecordStore by_set, by_fill;
  by_set.set("old", {9, 9}, JsonValue(1));
  by_fill.set("old", {9, 9}, JsonValue(1));
  for (const auto& [id, vector] : records) by_set.set(id, vector, JsonValue::empty_object());

  const std::uint32_t first = by_fill.append_empty_slots(records.size(), 2);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(by_fill.slot_count(), 5u);
  EXPECT_EQ(by_fill.len(), 1u);
  for (std::uint32_t s = 1; s < 5; ++s) {
    EXPECT_FALSE(by_fill.get_by_slot(s).has_value());
    EXPECT_FALSE(by_fill.is_live(s));
    EXPECT_FALSE(by_fill.with_vector_rows([&](const auto& rows) { return rows.has_vector(s); }));
  }
  std::size_t walked = 0;
  by_fill.for_each_live_vector([&](std::uint32_t, std::span<const float>, float) { ++walked; });
  EXPECT_EQ(walked, 1u);

  for (std::size_t i = 0; i < records.size(); ++i) {
    by_fill.fill(first + static_cast<std::uint32_t>(i), records[i].first, records[i].second,
                 JsonValue::empty_object());
  }
  EXPECT_EQ(by_fill.len(), by_set.len());
  EXPECT_EQ(bitmap_slots(by_fill.deleted_bitmap()), bitmap_slots(by_set.deleted_bitmap()));
  EXPECT_EQ(bitmap_slots(by_fill.take_dirty_slots()), bitmap_slots(by_set.take_dirty_slots()));
  for (std::uint32_t s = 0; s < 5; ++s) {
    const auto got = by_fill.with_vector_by_slot(s, [](std::span<const float> v) {
      return std::vector<float>(v.begin(), v.end());
    });
    EXPECT_EQ(got, by_set.with_vector_by_slot(s, [](std::span<const float> v) {
      return std::vector<float>(v.begin(), v.end());
    })) << s;
  }
  std::vector<std::pair<std::uint32_t, float>> set_dots, fill_dots;
  by_set.for_each_live_vector(
      [&](std::uint32_t s, std::span<const float>, float d) { set_dots.push_back({s, d}); });
  by_fill.for_each_live_vector(
      [&](std::uint32_t s, std::span<const float>, float d) { fill_dots.push_back({s, d}); });
  EXPECT_EQ(fill_dots, set_dots);
  EXPECT_EQ(by_fill.get_slot("a"), std::optional<std::uint32_t>(3));
  EXPECT_TRUE(by_fill.get("a")->metadata.has_value());

  const std::vector<float> pair = {1, 1};
  EXPECT_EQ(error_of([&] { by_fill.fill(2, "again", pair, std::nullopt); }), "Slot 2 not found");
  EXPECT_EQ(error_of([&] { by_fill.fill(5, "beyond", pair, std::nullopt); }), "Slot 5 not found");
  const std::uint32_t more = by_fill.append_empty_slots(1, 0);
  EXPECT_EQ(error_of([&] { by_fill.fill(more, "short", std::vector<float>{1}, std::nullopt); }),
            "Vector dimension mismatch: expected 2, got 1");
  EXPECT_FALSE(by_fill.get_by_slot(more).has_value());
}

// Empty slots appended before any vector fixes the width, and a request
// past the last slot number, which leaves the table as it was.
TEST(RecordStore, EmptySlotsBeforeTheWidthAndAtTheSlotLimit) {
  RecordStore store(4);
  store.set("none", {}, std::nullopt);
  EXPECT_EQ(store.append_empty_slots(2, 3), 1u);
  store.fill(2, "x", std::vector<float>{1, 2, 3}, std::nullopt);
  EXPECT_EQ(store.get("x")->vector, (std::vector<float>{1, 2, 3}));
  EXPECT_TRUE(store.get("none")->vector.empty());
  EXPECT_EQ(error_of([&] { store.append_empty_slots(2, 3); }),
            "Record store is full: all 4 slot numbers are in use");
  EXPECT_EQ(store.slot_count(), 3u);
  EXPECT_EQ(error_of([&] { store.append_empty_slots(1, 2); }),
            "Vector dimension mismatch: expected 3, got 2");
  EXPECT_EQ(store.append_empty_slots(1, 3), 3u);
  store.fill(1, "y", std::vector<float>{4, 5, 6}, std::nullopt);
  store.fill(3, "z", std::vector<float>{7, 8, 9}, std::nullopt);
  EXPECT_EQ(store.len(), 4u);
  EXPECT_EQ(store.get("y")->vector, (std::vector<float>{4, 5, 6}));
}

// The table hands out the numbers of empty slots at once and makes their
// room later: a record set, or more empty slots appended, in between must
// take the numbers after them, and every one of them stays fillable.
TEST(RecordStore, EmptySlotsKeepTheirNumbersUntilFilled) {
  RecordStore store;
  store.set("a", {1, 1}, std::nullopt);
  EXPECT_EQ(store.append_empty_slots(3, 2), 1u);
  EXPECT_EQ(store.slot_count(), 4u);
  EXPECT_EQ(store.append_empty_slots(2, 2), 4u);
  EXPECT_FALSE(store.get_by_slot(5).has_value());
  EXPECT_FALSE(store.is_live(2));
  EXPECT_EQ(store.set("b", {2, 2}, std::nullopt), 6u);
  EXPECT_EQ(store.slot_count(), 7u);
  EXPECT_FALSE(store.get_by_slot(3).has_value());
  for (std::uint32_t s = 1; s <= 5; ++s) {
    store.fill(s, "e" + std::to_string(s), std::vector<float>{static_cast<float>(s), 0}, std::nullopt);
  }
  EXPECT_EQ(error_of([&] { store.fill(6, "again", std::vector<float>{1, 1}, std::nullopt); }), "Slot 6 not found");
  EXPECT_EQ(store.len(), 7u);
  for (std::uint32_t s = 1; s <= 5; ++s) {
    ASSERT_TRUE(store.get_by_slot(s).has_value()) << s;
    EXPECT_EQ(store.get_by_slot(s)->vector, (std::vector<float>{static_cast<float>(s), 0}));
  }
  EXPECT_EQ(store.get("b")->vector, (std::vector<float>{2, 2}));
  EXPECT_EQ(store.append_empty_slots(1, 2), 7u);
}

TEST(RecordStore, EmptyVectorLeavesDimensionOpen) {
  RecordStore store;
  store.set("empty", {}, std::nullopt);
  EXPECT_EQ(store.dimensions(), 0u);
  store.set("two", {1, 2}, std::nullopt);
  EXPECT_EQ(store.dimensions(), 2u);
}

TEST(RecordStore, SetDimensionsOnlyFixesAnOpenDimension) {
  RecordStore store;
  store.set_dimensions(3);
  EXPECT_EQ(store.dimensions(), 3u);
  store.set_dimensions(5);
  EXPECT_EQ(store.dimensions(), 3u);
  EXPECT_THROW(store.set("a", {1, 2, 3, 4, 5}, std::nullopt), StoreError);
}

TEST(RecordStore, ReplacingAnIdTombstonesItsOldSlot) {
  RecordStore store;
  store.set("x", {1, 1}, JsonValue(1));
  store.set("a", {2, 2}, JsonValue("first"));
  store.take_dirty_slots();

  const std::uint32_t slot = store.set("a", {3, 3}, JsonValue("second"));
  EXPECT_EQ(slot, 2u);
  EXPECT_EQ(store.len(), 2u);
  EXPECT_FALSE(store.is_live(1));
  EXPECT_FALSE(store.get_by_slot(1).has_value());
  EXPECT_EQ(bitmap_slots(store.deleted_bitmap()), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(bitmap_slots(store.take_dirty_slots()), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(store.get_slot("a"), 2u);

  // The tombstoned record is still there for whoever reads by slot.
  EXPECT_EQ(store.with_vector_by_slot(1, [](std::span<const float> v) { return v[0]; }), 2.0f);

  std::optional<Record> current = store.get_by_slot(2);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->id, "a");
  EXPECT_EQ(current->vector, (std::vector<float>{3, 3}));
  EXPECT_EQ(current->metadata, JsonValue("second"));
}

TEST(RecordStore, ThreeSetsOfOneIdCountItOnce) {
  RecordStore store;
  for (float v : {1.0f, 2.0f, 3.0f}) store.set("same", {v}, std::nullopt);
  EXPECT_EQ(store.slot_count(), 3u);
  EXPECT_EQ(store.deleted_count(), 2u);
  EXPECT_EQ(store.len(), 1u);
  EXPECT_EQ(store.get_slot("same"), 2u);
}

TEST(RecordStore, DeleteTombstonesOnceAndForgetsTheId) {
  RecordStore store;
  store.set("a", {1}, std::nullopt);
  store.set("b", {2}, std::nullopt);
  store.take_dirty_slots();

  EXPECT_EQ(store.delete_id("a"), 0u);
  EXPECT_EQ(store.delete_id("a"), std::nullopt);
  EXPECT_EQ(store.delete_id("never"), std::nullopt);
  EXPECT_EQ(store.len(), 1u);
  EXPECT_FALSE(store.get_slot("a").has_value());
  EXPECT_EQ(bitmap_slots(store.take_dirty_slots()), (std::vector<std::uint32_t>{0}));

  EXPECT_EQ(store.set("a", {3}, std::nullopt), 2u);
  EXPECT_EQ(store.len(), 2u);
  EXPECT_EQ(store.deleted_count(), 1u);
}

TEST(RecordStore, UpdateMetadataNeedsAnOccupiedSlot) {
  RecordStore store;
  for (int i = 0; i < 7; ++i) store.set("id" + std::to_string(i), {1}, std::nullopt);
  EXPECT_EQ(error_of([&] { store.update_metadata(7, JsonValue(1)); }), "Slot 7 not found");

  store.delete_id("id3");
  store.take_dirty_slots();
  store.update_metadata(3, JsonValue("late"));  // tombstoned but still holding its record
  EXPECT_EQ(bitmap_slots(store.take_dirty_slots()), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(store.with_vector_by_slot(3, [](std::span<const float> v) { return v.size(); }), 1u);
}

// Absent metadata, an empty object, a null, an empty array and an object
// with content are five different values: each must come back as stored,
// through every way metadata enters the table (set, update, text parsed on
// first read) and through a compaction's copies.
TEST(RecordStore, EveryMetadataShapeComesBackAsStored) {
  const std::vector<std::optional<JsonValue>> shapes = {
      std::nullopt, JsonValue::empty_object(), JsonValue(nullptr), JsonValue(JsonValue::Array{}),
      JsonValue::parse(R"({"k":{}})")};
  auto same = [](const std::optional<JsonValue>& got, const std::optional<JsonValue>& want) {
    return got.has_value() == want.has_value() && (!want || got->dump() == want->dump());
  };
  RecordStore store;
  for (std::size_t i = 0; i < shapes.size(); ++i) store.set("s" + std::to_string(i), {1}, shapes[i]);
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    EXPECT_TRUE(same(store.get(std::string("s").append(std::to_string(i)))->metadata, shapes[i])) << i;
  }
  // Each slot's metadata replaced by the next shape, including from and to
  // an empty object.
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const std::optional<JsonValue>& next = shapes[(i + 1) % shapes.size()];
    if (next) store.update_metadata(static_cast<std::uint32_t>(i), *next);
  }
  store.delete_id("s0");
  store.compact();
  for (std::size_t i = 1; i < shapes.size(); ++i) {
    const std::optional<JsonValue>& next = shapes[(i + 1) % shapes.size()];
    const std::optional<JsonValue> want = next ? next : shapes[i];
    EXPECT_TRUE(same(store.get(std::string("s").append(std::to_string(i)))->metadata, want)) << i;
    const auto fields = store.get_result_fields_by_slot(static_cast<std::uint32_t>(i - 1));
    ASSERT_TRUE(fields.has_value());
    EXPECT_TRUE(same(fields->second, want)) << i;
  }

  const std::vector<std::pair<std::string, std::optional<JsonValue>>> texts = {
      {"{}", JsonValue::empty_object()}, {"null", JsonValue(nullptr)}, {R"({"a":1})", JsonValue::parse(R"({"a":1})")},
      {"{bad", std::nullopt}};
  RecordStore reopened;
  reopened.restore_rows(
      texts.size(),
      [&](std::size_t slot, RecordStore::SlotRecord& record) {
        record.id = "t" + std::to_string(slot);
        record.metadata_text = texts[slot].first;
        return true;
      },
      {}, 0);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    bool seen = false;
    std::optional<JsonValue> got;
    reopened.live_metadata_matches(static_cast<std::uint32_t>(i), [&](const JsonValue* m) {
      seen = true;
      if (m != nullptr) got = *m;
      return true;
    });
    EXPECT_TRUE(seen);
    EXPECT_TRUE(same(got, texts[i].second)) << texts[i].first;
  }
}

TEST(RecordStore, IsLiveAndSlotReads) {
  RecordStore store;
  store.set("a", {1}, std::nullopt);
  store.set("b", {2}, std::nullopt);
  store.delete_id("a");
  EXPECT_FALSE(store.is_live(0));
  EXPECT_TRUE(store.is_live(1));
  EXPECT_FALSE(store.is_live(2));
  EXPECT_FALSE(store.get_by_slot(2).has_value());
  EXPECT_FALSE(store.with_vector_by_slot(2, [](std::span<const float>) { return 0; }));
}

TEST(RecordStore, WithVectorsBySlotsSkipsMissingSlotsInOrder) {
  RecordStore store;
  for (float v : {10.0f, 11.0f, 12.0f}) store.set(std::to_string(v), {v}, std::nullopt);
  const std::vector<std::uint32_t> slots{2, 9, 0, 1};
  std::vector<float> seen = store.with_vectors_by_slots(slots, [](const auto& vectors) {
    std::vector<float> firsts;
    for (std::span<const float> v : vectors) firsts.push_back(v[0]);
    return firsts;
  });
  EXPECT_EQ(seen, (std::vector<float>{12, 10, 11}));
}

TEST(RecordStore, IterLiveCopiesLiveRecordsInSlotOrder) {
  RecordStore store;
  store.set("a", {1}, JsonValue(1));
  store.set("b", {2}, std::nullopt);
  store.set("a", {3}, JsonValue(3));
  store.set("c", {4}, std::nullopt);
  store.delete_id("c");
  auto live = store.iter_live();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].first, 1u);
  EXPECT_EQ(live[0].second.id, "b");
  EXPECT_EQ(live[1].first, 2u);
  EXPECT_EQ(live[1].second.metadata, JsonValue(3));
}

TEST(RecordStore, ReadsOfLiveRecordsForResults) {
  RecordStore store;
  store.set("a", {1}, JsonValue(JsonValue::Object{{"k", 1}}));
  store.set("b", {2}, std::nullopt);
  store.delete_id("a");
  EXPECT_FALSE(store.get("a"));
  EXPECT_FALSE(store.get_result_fields_by_slot(0));
  EXPECT_FALSE(store.get_result_fields_by_slot(2));
  const auto fields = store.get_result_fields_by_slot(1);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->first, "b");
  EXPECT_FALSE(fields->second);
  EXPECT_EQ(store.get("b")->vector, (std::vector<float>{2}));

  auto is_b = [](const JsonValue* metadata) { return metadata == nullptr; };
  EXPECT_TRUE(store.live_metadata_matches(1, is_b));
  EXPECT_FALSE(store.live_metadata_matches(0, [](const JsonValue*) { return true; }));
  EXPECT_FALSE(store.live_metadata_matches(5, [](const JsonValue*) { return true; }));
}

// The hits of one search: live slots visited in the given order, dead,
// empty and out-of-range ones skipped, and the walk stops when fn says so.
TEST(RecordStore, ForEachLiveOfVisitsLiveSlotsInTheGivenOrder) {
  RecordStore store;
  store.set("a", {1}, JsonValue(1));
  store.set("b", {2}, std::nullopt);
  store.set("c", {3}, JsonValue(3));
  store.set("d", {4}, std::nullopt);
  store.delete_id("b");
  const std::vector<std::uint32_t> slots{3, 1, 7, 0xFFFF'FFFFu, 0, 2, 3};
  auto walk = [&](std::size_t stop_after) {
    std::vector<std::string> seen;
    store.for_each_live_of(
        slots.size(), [&](std::size_t i) { return slots[i]; },
        [&](std::size_t i, const RecordView& record) {
          seen.push_back(std::to_string(i) + record.id + (record.metadata ? "+" : "-"));
          EXPECT_EQ(record.vector[0], static_cast<float>(slots[i] + 1));
          return seen.size() < stop_after;
        });
    return seen;
  };
  EXPECT_EQ(walk(10), (std::vector<std::string>{"0d-", "4a+", "5c+", "6d-"}));
  EXPECT_EQ(walk(2), (std::vector<std::string>{"0d-", "4a+"}));
}

TEST(RecordStore, CompactRenumbersLiveRecordsInOrder) {
  RecordStore store;
  for (int i = 0; i < 10; ++i) store.set("id" + std::to_string(i), {float(i)}, JsonValue(i));
  for (const char* id : {"id1", "id4", "id8"}) store.delete_id(id);
  store.set("id0", {42}, JsonValue(0));  // replaced: slot 0 becomes a tombstone too
  store.take_dirty_slots();

  const auto old_to_new = store.compact();
  EXPECT_EQ(old_to_new.size(), 7u);
  EXPECT_EQ(old_to_new.at(2), 0u);
  EXPECT_EQ(old_to_new.at(10), 6u);
  EXPECT_FALSE(old_to_new.contains(0));
  EXPECT_EQ(store.slot_count(), 7u);
  EXPECT_EQ(store.len(), 7u);
  EXPECT_EQ(store.deleted_count(), 0u);
  EXPECT_EQ(bitmap_slots(store.take_dirty_slots()), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(store.get_slot("id0"), 6u);
  EXPECT_EQ(store.get_slot("id9"), 5u);
  EXPECT_FALSE(store.get_slot("id4"));
  EXPECT_EQ(store.get("id0")->vector, (std::vector<float>{42}));
  EXPECT_EQ(store.set("new", {1}, std::nullopt), 7u);

  RecordStore empty;
  empty.set("x", {1}, std::nullopt);
  empty.delete_id("x");
  EXPECT_TRUE(empty.compact().empty());
  EXPECT_EQ(empty.slot_count(), 0u);
  EXPECT_TRUE(empty.take_dirty_slots().isEmpty());
}

TEST(RecordStore, RestoredDirtySlotsMergeWithNewOnes) {
  RecordStore store;
  store.set("a", {1}, std::nullopt);
  types::RoaringBitmap taken = store.take_dirty_slots();
  store.set("b", {2}, std::nullopt);
  store.restore_dirty_slots(taken);
  EXPECT_EQ(bitmap_slots(store.take_dirty_slots()), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(store.take_dirty_slots().isEmpty());
}

TEST(RecordStore, RefusesToRunOutOfSlotNumbers) {
  RecordStore store(2);
  store.set("a", {1}, std::nullopt);
  store.set("b", {2}, std::nullopt);
  EXPECT_EQ(error_of([&] { store.set("c", {3}, std::nullopt); }),
            "Record store is full: all 2 slot numbers are in use");
  // Replacing needs a new slot too; the old record must survive the refusal.
  EXPECT_THROW(store.set("a", {5}, std::nullopt), StoreError);
  EXPECT_TRUE(store.is_live(0));
  EXPECT_EQ(store.get_slot("a"), 0u);
  EXPECT_EQ(store.len(), 2u);
  EXPECT_EQ(store.deleted_count(), 0u);
}

TEST(RecordStore, SlotNumbersAndCountFitThirtyTwoBits) {
  static_assert(RecordStore::MAX_SLOTS == 0xFFFFFFFFu);
  RecordStore store(RecordStore::MAX_SLOTS + 100);  // clamped to the largest table
  store.set("a", {1}, std::nullopt);
  EXPECT_EQ(store.slot_count(), 1u);
}

std::map<std::string, std::uint32_t> walk_ids(const RecordStore& store) {
  std::map<std::string, std::uint32_t> seen;
  store.for_each_id([&](std::string_view id, std::uint32_t slot) {
    const bool fresh = seen.emplace(std::string(id), slot).second;
    EXPECT_TRUE(fresh) << "id walked twice: " << id;
  });
  return seen;
}

TEST(RecordStore, ForEachIdWalksLiveIdsAtTheirNewestSlots) {
  RecordStore store;
  for (const char* id : {"a", "b", "c", "a", "d"}) store.set(id, {1}, std::nullopt);
  store.delete_id("c");
  EXPECT_EQ(walk_ids(store), (std::map<std::string, std::uint32_t>{{"a", 3}, {"b", 1}, {"d", 4}}));

  // A restored table with one id in two slots and an empty slot.
  std::vector<std::optional<Record>> slots;
  slots.push_back(Record{"x", {1}, std::nullopt});
  slots.push_back(std::nullopt);
  slots.push_back(Record{"x", {2}, std::nullopt});
  slots.push_back(Record{"y", {3}, std::nullopt});
  store.restore(std::move(slots), 1);
  EXPECT_EQ(walk_ids(store), (std::map<std::string, std::uint32_t>{{"x", 2}, {"y", 3}}));
  // Only the slots that hold a record not deleted are live; the empty slot
  // is not in the deleted set.
  for (const auto& [slot, live] : std::vector<std::pair<std::uint32_t, bool>>{
           {0, false}, {1, false}, {2, true}, {3, true}, {4, false}}) {
    EXPECT_EQ(store.is_live(slot), live) << "slot " << slot;
  }
}

// Checkpoints walk the ids while inserts, which hold the store's write lock
// only shared, run on other threads.
TEST(RecordStore, ForEachIdBesideConcurrentWriters) {
  constexpr int STABLE = 300;
  constexpr int WRITERS = 3;
  constexpr int PER_WRITER = 1500;
  RecordStore store;
  for (int i = 0; i < STABLE; ++i) store.set("stable" + std::to_string(i), {1}, std::nullopt);

  std::atomic<int> writers_left{WRITERS};
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < PER_WRITER; ++i) {
        const std::string id = std::to_string(w * 100'000 + i);
        store.set(id, {1}, std::nullopt);
        if (i % 3 == 0) store.set(id, {2}, std::nullopt);
        if (i % 5 == 0) store.delete_id(id);
      }
      writers_left.fetch_sub(1);
    });
  }
  int walks = 0;
  while (writers_left.load() > 0 || walks == 0) {
    const std::map<std::string, std::uint32_t> seen = walk_ids(store);
    ++walks;
    for (int i = 0; i < STABLE; ++i) {
      const auto it = seen.find("stable" + std::to_string(i));
      if (it == seen.end()) {
        ADD_FAILURE() << "walk " << walks << " missed stable" << i;
        break;
      }
      EXPECT_EQ(it->second, static_cast<std::uint32_t>(i));
    }
    if (::testing::Test::HasFailure()) break;
  }
  for (std::thread& t : writers) t.join();

  const std::map<std::string, std::uint32_t> seen = walk_ids(store);
  EXPECT_EQ(seen.size(), store.len());
  for (const auto& [id, slot] : seen) EXPECT_EQ(store.get_slot(id), slot) << id;
}

// Threads setting the same few ids at once: each set replaces exactly the
// slot the id held just before it, so every new slot but the last of each
// id is tombstoned once, and the live count is the number of ids.
TEST(RecordStore, ConcurrentSetsOfOneIdReplaceEachOtherInTurn) {
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 2000;
  constexpr int IDS = 5;
  RecordStore store;
  std::vector<std::vector<std::pair<std::uint32_t, std::optional<std::uint32_t>>>> made(THREADS);
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        std::optional<std::uint32_t> replaced;
        const std::uint32_t slot =
            store.set("id" + std::to_string((i + t) % IDS), {static_cast<float>(t)}, std::nullopt, &replaced);
        made[t].emplace_back(slot, replaced);
      }
    });
  }
  for (std::thread& w : writers) w.join();

  EXPECT_EQ(store.len(), static_cast<std::size_t>(IDS));
  EXPECT_EQ(store.slot_count(), static_cast<std::size_t>(THREADS * PER_THREAD));
  std::vector<int> times_replaced(store.slot_count(), 0);
  int firsts = 0;
  for (const auto& thread_made : made) {
    for (const auto& [slot, replaced] : thread_made) {
      if (replaced) {
        ++times_replaced[*replaced];
      } else {
        ++firsts;
      }
    }
  }
  EXPECT_EQ(firsts, IDS);
  for (std::uint32_t slot = 0; slot < store.slot_count(); ++slot) {
    EXPECT_EQ(times_replaced[slot], store.is_live(slot) ? 0 : 1) << "slot " << slot;
  }
}

// The vector walks against a model of slot → (id, vector): random sets,
// replacements, deletions, compactions and restores, checking after each
// step that every live slot comes back with its vector and its self dot
// product, in slot order, from the whole-table and the set-restricted walk.
// How an open rebuilds the table: from copies of its records, from rows
// it copies, or from rows it keeps reading where they lie.
enum class Reopen { Records, RowsCopied, RowsInPlace };

// The slots of a table as an open reads them in bulk, and its rows as the
// vector file holds them, in a block that only the returned owner keeps.
std::pair<std::vector<std::optional<RecordStore::SlotRecord>>, std::shared_ptr<const std::vector<std::uint8_t>>>
bulk_form_of(const RecordStore& store, std::size_t dims) {
  std::vector<std::optional<RecordStore::SlotRecord>> slots(store.slot_count());
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(slots.size() * dims * sizeof(float), 0);
  for (auto& [slot, record] : store.iter_live()) {
    for (std::size_t i = 0; i < record.vector.size(); ++i) {
      base::store_le(bytes->data() + (slot * dims + i) * sizeof(float), record.vector[i]);
    }
    slots[slot] = RecordStore::SlotRecord{record.id, record.metadata, ""};
  }
  return {std::move(slots), std::move(bytes)};
}

// Random sets, deletes, compactions and reopens against a model of the
// live records.
// Rows another structure lends the table, `stride` bytes apart (more than
// a row) so that the table cannot read them as rows of its own.
struct LentRows {
  static constexpr std::size_t STRIDE = 7 * sizeof(float);
  std::shared_ptr<std::vector<std::byte>> bytes;

  static constexpr std::size_t OFFSET = sizeof(float);  // rows start inside the block

  explicit LentRows(const std::vector<std::vector<float>>& vectors)
      : bytes(std::make_shared<std::vector<std::byte>>(OFFSET + vectors.size() * STRIDE, std::byte{0x5A})) {
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      std::memcpy(bytes->data() + OFFSET + i * STRIDE, vectors[i].data(), vectors[i].size() * sizeof(float));
    }
  }
  RecordStore::BorrowedRows rows() const { return {bytes, bytes->data() + OFFSET, STRIDE}; }
};

// The vector file as checkpoints leave it: each takes the dirty set and
// writes the rows of the live slots in it; other rows stay as they were.
// A checkpoint's rows come in a block of their own, which only the
// returned owner keeps.
struct VectorFile {
  std::vector<std::uint8_t> bytes;

  std::shared_ptr<const std::vector<std::uint8_t>> checkpoint(RecordStore& store, std::size_t dims) {
    const types::RoaringBitmap dirty = store.take_dirty_slots();
    bytes.resize(std::max(bytes.size(), std::size_t{store.slot_count()} * dims * sizeof(float)), 0);
    for (std::uint32_t slot : dirty) {
      if (const std::optional<Record> record = store.get_by_slot(slot)) {
        std::memcpy(bytes.data() + slot * dims * sizeof(float), record->vector.data(), dims * sizeof(float));
      }
    }
    return std::make_shared<const std::vector<std::uint8_t>>(bytes);
  }
};

void follow_a_model_through_every_change(Reopen reopen, bool lend = false) {
  constexpr std::size_t DIMS = 5;
  RecordStore store;
  std::map<std::uint32_t, std::pair<std::string, std::vector<float>>> live;  // the model
  std::mt19937 rng(3);
  std::normal_distribution<float> value(0.0f, 1.0f);
  auto check = [&](int step) {
    // The rows the scans read in their own order agree with the walks.
    store.with_vector_rows([&](const RecordStore::VectorRows& rows) {
      ASSERT_EQ(rows.width(), DIMS);
      for (const auto& [slot, record] : live) {
        ASSERT_TRUE(rows.has_vector(slot)) << "step " << step << " slot " << slot;
        EXPECT_EQ(std::vector<float>(rows.vector(slot), rows.vector(slot) + DIMS), record.second)
            << "step " << step << " slot " << slot;
        EXPECT_EQ(rows.self_dot(slot), distance::norm_squared(record.second.data(), DIMS));
      }
      EXPECT_FALSE(rows.has_vector(store.slot_count()));
    });
    std::vector<std::uint32_t> walked;
    store.for_each_live_vector([&](std::uint32_t slot, std::span<const float> v, float self_dot) {
      walked.push_back(slot);
      ASSERT_TRUE(live.count(slot)) << "step " << step << " slot " << slot;
      const std::vector<float>& expected = live.at(slot).second;
      EXPECT_EQ(std::vector<float>(v.begin(), v.end()), expected) << "step " << step;
      EXPECT_EQ(self_dot, distance::norm_squared(expected.data(), expected.size())) << "step " << step;
    });
    std::vector<std::uint32_t> model_slots;
    types::RoaringBitmap odd;
    for (const auto& [slot, record] : live) {
      model_slots.push_back(slot);
      if (slot % 2 == 1) odd.add(slot);
    }
    odd.add(store.slot_count() + 5);  // beyond the table: ignored
    EXPECT_EQ(walked, model_slots) << "step " << step;
    std::vector<std::uint32_t> walked_odd;
    store.for_each_live_vector_in(odd, [&](std::uint32_t slot, std::span<const float> v, float) {
      walked_odd.push_back(slot);
      EXPECT_EQ(std::vector<float>(v.begin(), v.end()), live.at(slot).second);
    });
    std::vector<std::uint32_t> model_odd;
    for (std::uint32_t slot : model_slots) {
      if (slot % 2 == 1) model_odd.push_back(slot);
    }
    EXPECT_EQ(walked_odd, model_odd) << "step " << step;
  };
  int adopted = 0;  // times the file's rows took over a borrowed run
  VectorFile vector_file;
  for (int step = 0; step < 400; ++step) {
    const unsigned op = rng() % (lend ? 24 : 20);
    if (op >= 20 && op < 22) {
      // A batch whose vectors the table borrows (or copies, when it holds
      // a run already); its ids may repeat live ones, or each other.
      const std::size_t count = 1 + rng() % 6;
      std::vector<std::vector<float>> vectors(count, std::vector<float>(DIMS));
      for (auto& v : vectors) {
        for (float& x : v) x = value(rng);
      }
      const LentRows lent(vectors);
      const std::uint32_t first = store.append_empty_slots(count, DIMS);
      store.borrow_rows(first, count, lent.rows());
      for (std::size_t i = 0; i < count; ++i) {
        // Mostly new ids: a slot deleted before any checkpoint wrote its
        // row keeps the file from taking the run.
        const std::string id = rng() % 4 == 0 ? "id" + std::to_string(rng() % 60)
                                              : "new" + std::to_string(step) + "_" + std::to_string(i);
        for (auto it = live.begin(); it != live.end(); ++it) {
          if (it->second.first == id) {
            live.erase(it);
            break;
          }
        }
        store.fill(first + static_cast<std::uint32_t>(i), id, vectors[i], std::nullopt);
        live[first + static_cast<std::uint32_t>(i)] = {id, vectors[i]};
      }
    } else if (op == 22) {
      store.return_borrowed_rows();
      EXPECT_FALSE(store.holds_borrowed_rows());
    } else if (op == 23) {
      const auto file = vector_file.checkpoint(store, DIMS);
      if (store.adopt_file_rows(*file, file)) {
        EXPECT_FALSE(store.holds_borrowed_rows());
        ++adopted;
      }
    } else if (op < 12) {
      const std::string id = "id" + std::to_string(rng() % 60);
      std::vector<float> v(DIMS);
      for (float& x : v) x = value(rng);
      for (auto it = live.begin(); it != live.end(); ++it) {
        if (it->second.first == id) {
          live.erase(it);
          break;
        }
      }
      live[store.set(id, v, std::nullopt)] = {id, v};
    } else if (op < 17 && !live.empty()) {
      auto it = live.begin();
      std::advance(it, static_cast<long>(rng() % live.size()));
      EXPECT_EQ(store.delete_id(it->second.first), it->first);
      live.erase(it);
    } else if (op < 19) {
      const auto moved = store.compact();
      std::map<std::uint32_t, std::pair<std::string, std::vector<float>>> renumbered;
      for (auto& [slot, record] : live) renumbered[moved.at(slot)] = std::move(record);
      live = std::move(renumbered);
    } else if (reopen == Reopen::Records) {
      // A close writes the dirty rows before the table is read back.
      if (lend) vector_file.checkpoint(store, DIMS);
      // What an open does: the table rebuilt from copies of its records.
      std::vector<std::optional<Record>> slots(store.slot_count());
      for (auto& [slot, record] : store.iter_live()) slots[slot] = std::move(record);
      store.restore(std::move(slots), static_cast<std::uint32_t>(DIMS));
    } else {
      if (lend) vector_file.checkpoint(store, DIMS);
      auto [slots, bytes] = bulk_form_of(store, DIMS);
      const std::span<const std::uint8_t> rows(*bytes);
      // Rows kept in place outlive the caller's hold on them.
      store.restore_rows(std::move(slots), rows, static_cast<std::uint32_t>(DIMS),
                         reopen == Reopen::RowsInPlace ? std::move(bytes) : nullptr);
    }
    check(step);
  }
  if (lend) {
    EXPECT_GT(adopted, 0);
  }
}

TEST(RecordStore, VectorWalksFollowAModelThroughEveryChange) {
  for (const Reopen reopen : {Reopen::Records, Reopen::RowsCopied, Reopen::RowsInPlace}) {
    SCOPED_TRACE(static_cast<int>(reopen));
    follow_a_model_through_every_change(reopen);
  }
}

TEST(RecordStore, VectorWalksFollowAModelThroughBorrowedAndAdoptedRows) {
  for (const Reopen reopen : {Reopen::Records, Reopen::RowsInPlace}) {
    SCOPED_TRACE(static_cast<int>(reopen));
    follow_a_model_through_every_change(reopen, true);
  }
}

// A batch's rows are read where the lender keeps them until the file's
// rows take over; the table lets go of each holder it no longer reads.
TEST(RecordStore, BorrowedRowsAreReadInPlaceUntilTheFileTakesThem) {
  constexpr std::size_t DIMS = 3;
  RecordStore store;
  store.set("own", {1, 2, 3}, std::nullopt);
  const std::vector<std::vector<float>> vectors = {{4, 5, 6}, {-0.0f, 1e-45f, 3.4e38f}, {7, 8, 9}};
  auto lent = std::make_unique<LentRows>(vectors);
  const std::weak_ptr<std::vector<std::byte>> lent_block = lent->bytes;
  const std::uint32_t first = store.append_empty_slots(3, DIMS);
  // Only the table's last, empty slots can borrow aligned rows, and only
  // one run at once.
  EXPECT_FALSE(store.borrow_rows(first - 1, 4, lent->rows()));
  EXPECT_FALSE(store.borrow_rows(first, 2, lent->rows()));
  RecordStore::BorrowedRows misaligned = lent->rows();
  misaligned.first += 1;
  EXPECT_FALSE(store.borrow_rows(first, 3, std::move(misaligned)));
  ASSERT_TRUE(store.borrow_rows(first, 3, lent->rows()));
  EXPECT_TRUE(store.holds_borrowed_rows());
  EXPECT_FALSE(store.borrow_rows(first, 3, lent->rows()));
  for (std::uint32_t i = 0; i < 3; ++i) store.fill(first + i, "b" + std::to_string(i), vectors[i], std::nullopt);
  store.set("after", {10, 11, 12}, std::nullopt);
  lent.reset();  // the table holds the rows now
  ASSERT_FALSE(lent_block.expired());
  const auto reads_from = [&](std::uint32_t slot, const void* begin, std::size_t size) {
    return store.with_vector_by_slot(slot, [&](std::span<const float> v) {
      const auto* p = reinterpret_cast<const std::byte*>(v.data());
      const auto* b = static_cast<const std::byte*>(begin);
      return p >= b && p < b + size;
    });
  };
  EXPECT_EQ(reads_from(first + 1, lent_block.lock()->data(), lent_block.lock()->size()), true);
  const auto expect_vectors = [&] {
    EXPECT_EQ(store.get("own")->vector, (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(store.get("after")->vector, (std::vector<float>{10, 11, 12}));
    for (std::uint32_t i = 0; i < 3; ++i) {
      const std::vector<float> v = store.get(std::string("b").append(std::to_string(i)))->vector;
      EXPECT_EQ(0, std::memcmp(v.data(), vectors[i].data(), DIMS * sizeof(float))) << i;
    }
  };
  expect_vectors();

  // Dirty slots whose rows the file does not hold, and rows that end
  // early, keep the borrowed run.
  auto file = std::make_shared<std::vector<std::uint8_t>>(5 * DIMS * sizeof(float), 0);
  EXPECT_FALSE(store.adopt_file_rows(*file, file));
  store.take_dirty_slots();
  for (auto& [slot, record] : store.iter_live()) {
    if (slot != 0) std::memcpy(file->data() + slot * DIMS * sizeof(float), record.vector.data(), DIMS * sizeof(float));
  }
  EXPECT_FALSE(store.adopt_file_rows(std::span(*file).first(3 * DIMS * sizeof(float)), file));
  EXPECT_TRUE(store.holds_borrowed_rows());
  // A row of the table's own that the file does not hold stays the
  // table's; the run is read from the file.
  ASSERT_TRUE(store.adopt_file_rows(*file, file));
  EXPECT_FALSE(store.holds_borrowed_rows());
  EXPECT_TRUE(lent_block.expired());
  EXPECT_EQ(reads_from(first + 1, file->data(), file->size()), true);
  EXPECT_EQ(reads_from(0, file->data(), file->size()), false);
  expect_vectors();
  // Once the file holds that row too, the file's rows reach to the run's end.
  auto whole = std::make_shared<std::vector<std::uint8_t>>(*file);
  std::memcpy(whole->data(), store.get("own")->vector.data(), DIMS * sizeof(float));
  ASSERT_TRUE(store.adopt_file_rows(*whole, whole));
  file.reset();
  EXPECT_EQ(reads_from(0, whole->data(), whole->size()), true);
  EXPECT_EQ(reads_from(first + 1, whole->data(), whole->size()), true);
  EXPECT_EQ(reads_from(first + 3, whole->data(), whole->size()), false);  // appended after the checkpoint
  expect_vectors();
  // The slots the file holds are no empty slots of the table's own.
  EXPECT_EQ(error_of([&] { store.fill(first, "x", vectors[0], std::nullopt); }), "Slot 1 not found");

  // Without a file to take the rows, the table copies them; a deleted slot
  // in the run also keeps the file from taking them (its row there may be
  // stale), while its record is still held.
  const std::uint32_t next = store.append_empty_slots(3, DIMS);
  auto again = std::make_unique<LentRows>(vectors);
  const std::weak_ptr<std::vector<std::byte>> again_block = again->bytes;
  ASSERT_TRUE(store.borrow_rows(next, 3, again->rows()));
  again.reset();
  for (std::uint32_t i = 0; i < 3; ++i) store.fill(next + i, "c" + std::to_string(i), vectors[i], std::nullopt);
  store.delete_id("c1");
  const auto stale = VectorFile{}.checkpoint(store, DIMS);
  EXPECT_FALSE(store.adopt_file_rows(*stale, stale));
  store.return_borrowed_rows();
  EXPECT_FALSE(store.holds_borrowed_rows());
  EXPECT_TRUE(again_block.expired());
  expect_vectors();
  for (std::uint32_t i = 0; i < 3; ++i) {
    std::optional<std::vector<float>> v =
        store.with_vector_by_slot(next + i, [](std::span<const float> s) { return std::vector<float>(s.begin(), s.end()); });
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(0, std::memcmp(v->data(), vectors[i].data(), DIMS * sizeof(float))) << i;
  }
}

// Readers beside a writer that lends the table runs of rows, fills them,
// appends beside them and has them copied back or taken by a file.
TEST(RecordStore, ReadersSeeWholeRowsWhileRunsAreLentAndTakenBack) {
  constexpr std::size_t DIMS = 4;
  const auto vector_of_slot = [](std::size_t slot) {
    return std::vector<float>{static_cast<float>(slot), 1.0f, -static_cast<float>(slot), 0.5f};
  };
  RecordStore store;
  std::atomic<std::uint32_t> filled{0};  // the slots below are filled
  std::atomic<bool> done{false};
  std::thread writer([&] {
    VectorFile file;
    for (int round = 0; round < 60; ++round) {
      const std::uint32_t first = store.append_empty_slots(20, DIMS);
      std::vector<std::vector<float>> vectors;
      for (std::uint32_t i = 0; i < 20; ++i) vectors.push_back(vector_of_slot(first + i));
      const LentRows lent(vectors);
      store.borrow_rows(first, 20, lent.rows());
      for (std::uint32_t i = 0; i < 20; ++i) store.fill(first + i, std::to_string(first + i), vectors[i], std::nullopt);
      const std::uint32_t next = store.set(std::to_string(first + 20), vector_of_slot(first + 20), std::nullopt);
      filled = next + 1;
      if (round % 2 == 0) {
        store.return_borrowed_rows();
      } else {
        const auto rows = file.checkpoint(store, DIMS);
        if (!store.adopt_file_rows(*rows, rows)) store.return_borrowed_rows();
      }
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        const std::uint32_t known = filled.load();
        for (std::uint32_t slot = 0; slot < known; slot += 7) {
          const std::optional<Record> record = store.get_by_slot(slot);
          ASSERT_TRUE(record.has_value()) << slot;
          ASSERT_EQ(record->vector, vector_of_slot(slot)) << slot;
        }
        store.with_vector_rows([&](const RecordStore::VectorRows& rows) {
          for (std::uint32_t slot = 0; slot < known; slot += 5) {
            ASSERT_EQ(rows.vector(slot)[0], static_cast<float>(slot)) << slot;
          }
        });
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_FALSE(store.holds_borrowed_rows());
}

// Records stored while the dimension is open hold empty vectors; the walks
// hand them out empty beside the later full-length ones, and copies keep
// both as they were.
TEST(RecordStore, EmptyVectorsBeforeTheDimensionStayEmpty) {
  RecordStore store;
  store.set("e", {}, std::nullopt);
  store.set("f", {}, JsonValue(1));
  store.set("a", {1, 2}, std::nullopt);
  std::vector<std::pair<std::uint32_t, std::size_t>> seen;
  store.for_each_live_vector([&](std::uint32_t slot, std::span<const float> v, float self_dot) {
    seen.emplace_back(slot, v.size());
    EXPECT_EQ(self_dot, v.empty() ? 0.0f : 5.0f);
  });
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::size_t>>{{0, 0}, {1, 0}, {2, 2}}));
  EXPECT_TRUE(store.get_by_slot(1)->vector.empty());
  EXPECT_EQ(store.get_by_slot(1)->metadata, JsonValue(1));
  EXPECT_EQ(store.get_by_slot(2)->vector, (std::vector<float>{1, 2}));
}

TEST(RecordStore, RestoreRefusesVectorsOfAnotherLength) {
  RecordStore store;
  std::vector<std::optional<Record>> slots;
  slots.push_back(Record{"a", {1, 2}, std::nullopt});
  slots.push_back(Record{"b", {}, std::nullopt});  // a lost vector is kept empty
  slots.push_back(Record{"c", {1, 2, 3}, std::nullopt});
  EXPECT_EQ(error_of([&] { store.restore(std::move(slots), 2); }),
            "Vector dimension mismatch: expected 2, got 3");
}


// An open's bulk restore and the record-by-record restore build the same
// table from the same slots: one id in two slots, an empty slot, metadata as
// a value, as text and as text that does not parse (no metadata), and a
// filled slot beyond the stored rows, whose vector is empty. Rows read in
// place stay readable after the caller lets go of them; slots the open
// restored are not ones to fill.
void restore_rows_builds_what_restore_builds(Reopen reopen) {
  const std::vector<std::vector<float>> rows = {{1, 2}, {0, 0}, {3, -4}, {0.5f, 8}, {-1, 0}};
  auto owner = std::make_shared<std::vector<std::uint8_t>>(rows.size() * 2 * sizeof(float));
  const std::span<const std::uint8_t> row_bytes(*owner);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t i = 0; i < 2; ++i) base::store_le(owner->data() + (r * 2 + i) * 4, rows[r][i]);
  }
  struct Slot {
    const char* id;  // nullptr: an empty slot
    std::optional<JsonValue> metadata;
    std::string text;  // metadata handed over as text, parsed when first read
  };
  const std::vector<Slot> table = {
      {"x", std::nullopt, ""},          {nullptr, std::nullopt, ""},
      {"x", JsonValue(2), ""},          {"y", std::nullopt, R"({"b":[1,2.5],"a":"m"})"},
      {"z", std::nullopt, "{not json"}, {"w", JsonValue(5), ""}};
  std::vector<std::optional<Record>> records;
  std::vector<std::optional<RecordStore::SlotRecord>> bulk;
  for (std::size_t slot = 0; slot < table.size(); ++slot) {
    if (table[slot].id == nullptr) {
      records.emplace_back();
      bulk.emplace_back();
      continue;
    }
    std::optional<JsonValue> metadata = table[slot].metadata;
    if (table[slot].text.starts_with("{\"")) metadata = JsonValue::parse(table[slot].text);
    records.push_back(Record{table[slot].id, slot < rows.size() ? rows[slot] : std::vector<float>{},
                             metadata});
    bulk.push_back(RecordStore::SlotRecord{table[slot].id, table[slot].metadata, table[slot].text});
  }
  RecordStore expected;
  expected.restore(std::move(records), 2);
  RecordStore store;
  store.set("old", {9, 9}, std::nullopt);  // replaced by the restore
  if (reopen == Reopen::RowsInPlace) {
    store.restore_rows(std::move(bulk), row_bytes, 2, std::move(owner));
  } else {
    store.restore_rows(std::move(bulk), row_bytes, 2);
    std::fill(owner->begin(), owner->end(), std::uint8_t{0xFF});  // the table holds copies
  }
  owner.reset();

  EXPECT_EQ(walk_ids(store), walk_ids(expected));
  EXPECT_EQ(store.len(), expected.len());
  EXPECT_EQ(store.slot_count(), expected.slot_count());
  EXPECT_EQ(bitmap_slots(store.deleted_bitmap()), bitmap_slots(expected.deleted_bitmap()));
  EXPECT_EQ(store.dimensions(), 2u);
  EXPECT_TRUE(store.take_dirty_slots().isEmpty());
  for (std::uint32_t slot = 0; slot <= table.size(); ++slot) {
    EXPECT_EQ(store.is_live(slot), expected.is_live(slot)) << "slot " << slot;
    const auto got = store.get_by_slot(slot);
    const auto want = expected.get_by_slot(slot);
    ASSERT_EQ(got.has_value(), want.has_value()) << "slot " << slot;
    if (!got) continue;
    EXPECT_EQ(got->id, want->id);
    EXPECT_EQ(got->vector, want->vector) << "slot " << slot;
    EXPECT_EQ(got->metadata, want->metadata) << "slot " << slot;
  }
  std::vector<std::tuple<std::uint32_t, std::vector<float>, float>> walked, walked_expected;
  store.for_each_live_vector([&](std::uint32_t slot, std::span<const float> v, float self_dot) {
    walked.emplace_back(slot, std::vector<float>(v.begin(), v.end()), self_dot);
  });
  expected.for_each_live_vector([&](std::uint32_t slot, std::span<const float> v, float self_dot) {
    walked_expected.emplace_back(slot, std::vector<float>(v.begin(), v.end()), self_dot);
  });
  EXPECT_EQ(walked, walked_expected);
  std::map<std::uint32_t, std::string> metadata, metadata_expected;
  store.for_each_metadata([&](std::uint32_t slot, const JsonValue& value) { metadata[slot] = value.dump(); });
  expected.for_each_metadata(
      [&](std::uint32_t slot, const JsonValue& value) { metadata_expected[slot] = value.dump(); });
  EXPECT_EQ(metadata, metadata_expected);
  // The table goes on as any other: a new record takes the next slot.
  EXPECT_EQ(store.set("v", {1, 1}, std::nullopt), table.size());
  EXPECT_EQ(store.get("v")->vector, (std::vector<float>{1, 1}));
  const std::uint32_t appended = store.append_empty_slots(2, 2);
  store.fill(appended + 1, "u", std::vector<float>{2, 3}, std::nullopt);
  EXPECT_EQ(store.get("u")->vector, (std::vector<float>{2, 3}));
  EXPECT_EQ(store.get("y")->vector, rows[3]);
  if (reopen == Reopen::RowsInPlace) {
    // Its row is the owner's, which the table only reads.
    EXPECT_EQ(error_of([&] { store.fill(1, "u", std::vector<float>{2, 3}, std::nullopt); }),
              "Slot 1 not found");
  }
  // Compaction renumbers into rows of the table's own.
  const auto moved = store.compact();
  EXPECT_EQ(store.get("y")->vector, rows[3]);
  EXPECT_EQ(store.get("u")->vector, (std::vector<float>{2, 3}));
  EXPECT_EQ(store.get_by_slot(moved.at(2))->vector, rows[2]);
}

TEST(RecordStore, RestoreRowsBuildsWhatRestoreBuilds) {
  for (const Reopen reopen : {Reopen::RowsCopied, Reopen::RowsInPlace}) {
    SCOPED_TRACE(static_cast<int>(reopen));
    restore_rows_builds_what_restore_builds(reopen);
  }
}


// Metadata restored as text is parsed by whichever reader comes first; many
// readers at once each see the whole value.
TEST(RecordStore, TextMetadataParsesOnceUnderConcurrentReaders) {
  constexpr std::uint32_t COUNT = 3000;
  std::vector<std::optional<RecordStore::SlotRecord>> slots(COUNT);
  for (std::uint32_t slot = 0; slot < COUNT; ++slot) {
    std::string id = "r";
    id.append(std::to_string(slot));
    std::string text = R"({"n":)";
    text.append(std::to_string(slot)).append(R"(,"s":"v"})");
    slots[slot] = RecordStore::SlotRecord{std::move(id), std::nullopt, std::move(text)};
  }
  RecordStore store;
  store.restore_rows(std::move(slots), {}, 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < COUNT; ++i) {
        const std::uint32_t slot = (i * 7 + static_cast<std::uint32_t>(t) * 501) % COUNT;
        const bool matches = store.live_metadata_matches(slot, [&](const JsonValue* m) {
          return m != nullptr && m->find("n") != nullptr &&
                 *m->find("n") == JsonValue(static_cast<std::int64_t>(slot));
        });
        const auto fields = store.get_result_fields_by_slot(slot);
        const JsonValue* s = fields && fields->second ? fields->second->find("s") : nullptr;
        if (!matches || s == nullptr || *s != JsonValue("v")) ++wrong;
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  store.update_metadata(5, JsonValue(1));
  EXPECT_EQ(store.get_by_slot(5)->metadata, JsonValue(1));
}

}  // namespace
}  // namespace ruvonex::vector::store::record_store_test
