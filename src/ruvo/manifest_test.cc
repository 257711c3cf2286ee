/*
 * Tests the manifest encoding from both sides: fixed bytes, round trips, and agreement between the
 * ways to write and to read the record table. full_manifest supplies a filled-in sample and
 * expect_same compares the decoded fields. Input that encode() cannot produce, such as repeated
 * keys, is written by hand in the order decode reads it. The random tests change one bit and check
 * that a fault shows only as DecodeError, or that two decoding modes refuse the same bytes.
 */
#include "src/ruvo/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/types/compact/error.h"
#include "src/types/compact/writer.h"

namespace ruvonex::ruvo::manifest {
namespace {

using types::compact::DecodeError;

RuvoManifest full_manifest() {
  RuvoManifest m;
  // prev_manifest, multivec_offsets and sparse_index_bytes stay unset while other optional fields
  // are set, so a round trip covers both values of the option tag.
  m.nodes = {{8192, 100, SegmentType::IndexMetadata}, {16384, 7, SegmentType::MultiVectors}};
  m.max_node_id = 2;
  m.deleted.add(0);
  m.id_to_index = {{"a", 1}, {"b", 2}};
  m.index_to_id = {{1, "a"}, {2, "b"}};
  m.metadata = {{1, R"({"k":1})"}};
  m.metadata_index = Blob{1, 2, 3};
  m.config = {{"count", 2}, {"dimensions", 4}};
  m.edge_store_bytes = Blob{9};
  return m;
}

// Leaves out id_views and metadata_views, so a manifest decoded as views can be compared once its
// maps are filled in.
void expect_same(const RuvoManifest& a, const RuvoManifest& b) {
  EXPECT_EQ(a.nodes, b.nodes);
  EXPECT_EQ(a.prev_manifest, b.prev_manifest);
  EXPECT_EQ(a.max_node_id, b.max_node_id);
  EXPECT_TRUE(a.deleted == b.deleted);
  EXPECT_EQ(a.id_to_index, b.id_to_index);
  EXPECT_EQ(a.index_to_id, b.index_to_id);
  EXPECT_EQ(a.metadata, b.metadata);
  EXPECT_EQ(a.metadata_index, b.metadata_index);
  EXPECT_EQ(a.config, b.config);
  EXPECT_EQ(a.multivec_offsets, b.multivec_offsets);
  EXPECT_EQ(a.sparse_index_bytes, b.sparse_index_bytes);
  EXPECT_EQ(a.edge_store_bytes, b.edge_store_bytes);
}

TEST(RuvoManifest, EmptyManifestIsTwentyBytes) {
  const auto bytes = RuvoManifest().encode();
  // The sizes add up as 3 + 9 + 4 + 4 = 20, where the 9 are a length byte of 8 and the eight
  // bitmap bytes it announces.
  const std::vector<std::uint8_t> expected = {
      0, 0, 0,                                // nodes, prev_manifest, max_node_id
      8, 0x3A, 0x30, 0, 0, 0, 0, 0, 0,        // deleted: empty portable bitmap
      0, 0, 0, 0,                             // id_to_index, index_to_id, metadata, metadata_index
      0, 0, 0, 0};                            // config and the three blobs
  EXPECT_EQ(bytes, expected);
}

TEST(RuvoManifest, RoundTripsAndIgnoresTrailingBytes) {
  const auto m = full_manifest();
  auto bytes = m.encode();
  expect_same(RuvoManifest::decode(bytes), m);
  bytes.push_back(0x55);
  expect_same(RuvoManifest::decode(bytes), m);
}

// A table encoded entry by entry reads back as the maps it was given; with
// one entry per map the bytes are those of encode() itself.
TEST(RuvoManifest, TableEncodedEntryByEntryMatchesTheMaps) {
  RuvoManifest one = full_manifest();
  // One entry per map, because with two the hash order of encode() and the last-first order of the
  // encoder could differ and the bytes could not be compared.
  one.id_to_index = {{"a", 7}};
  one.index_to_id = {{7, "a"}};
  // Encoding takes max_node_id from the manifest and not from the table's max_slot(), so a caller
  // has to set it.
  one.max_node_id = 7;
  RecordTableEncoder single;
  single.add_id("a", 7);
  single.add_metadata(1, R"({"k":1})");
  EXPECT_EQ(single.max_slot(), 7u);
  RuvoManifest without_maps = one;
  without_maps.id_to_index.clear();
  without_maps.index_to_id.clear();
  without_maps.metadata.clear();
  EXPECT_EQ(without_maps.encode(single), one.encode());

  // Repeats: the first adding is listed last, so it is the one that counts.
  const RuvoManifest full = full_manifest();
  RecordTableEncoder table;
  table.add_id("a", 1);
  table.add_id("b", 2);
  // The id list goes out as b=9, b=2, a=1. Decoding keeps the later value, so "b" ends at 2, its
  // first adding.
  table.add_id("b", 9);
  table.add_metadata(1, R"({"k":1})");
  table.add_metadata(1, R"({"k":0})");
  // max_slot() counts every add_id call, also the repeat that loses on decoding.
  EXPECT_EQ(table.max_slot(), 9u);
  RuvoManifest bare = full;
  bare.id_to_index.clear();
  bare.index_to_id = {{99, "stale"}};  // never read
  bare.metadata.clear();
  RuvoManifest decoded = RuvoManifest::decode(bare.encode(table));
  // The reverse list is keyed by slot, so 9 and 2 are different keys and both keep "b". The extra
  // entry is removed before comparing with the full manifest.
  EXPECT_EQ(decoded.index_to_id.at(9), "b");
  decoded.index_to_id.erase(9);
  expect_same(decoded, full);

  // The lists go out last added first. The views point into the bytes.
  const std::vector<std::uint8_t> bytes = bare.encode(table);
  const RuvoManifest views = RuvoManifest::decode(bytes, ReverseIds::Skip, RecordTable::Views);
  ASSERT_EQ(views.id_views.size(), 3u);
  EXPECT_EQ(views.id_views[0].slot, 9u);
  EXPECT_EQ(views.id_views[2].id, "a");
  EXPECT_EQ(RecordTableEncoder().max_slot(), 0u);
}

// The pieces of an encoding are its bytes in order. Entries taken from an
// earlier encoding and the blobs are viewed where they lie, neighbouring
// entries as one piece, and every entry lands where for_each_metadata_entry
// says.
TEST(RuvoManifest, PiecesViewTheBorrowedEntriesAndBlobsInPlace) {
  const auto text = [](std::uint32_t slot) { return R"({"n":)" + std::to_string(slot) + "}"; };
  RecordTableEncoder earlier;
  for (std::uint32_t slot = 0; slot < 4; ++slot) {
    earlier.add_id("id" + std::to_string(slot), slot);
    earlier.add_metadata(slot, text(slot));
  }
  RuvoManifest bare = full_manifest();
  bare.id_to_index.clear();
  bare.index_to_id.clear();
  bare.metadata.clear();
  std::size_t earlier_at = 0;
  // The table below borrows entries from this buffer, so it must live unchanged until the last use
  // of that table and its pieces.
  const std::vector<std::uint8_t> old = bare.encode(earlier, &earlier_at);
  std::vector<std::span<const std::uint8_t>> old_entries(4);
  // The calls come for slots 3, 2, 1, 0 at rising positions. Each entry takes 9 bytes (slot,
  // length, 7 of text), so they start 0, 9, 18 and 27 bytes past earlier_at.
  earlier.for_each_metadata_entry(earlier_at, [&](std::uint32_t slot, std::uint64_t at, std::size_t length) {
    old_entries[slot] = std::span<const std::uint8_t>(old).subspan(at, length);
  });

  // Slot 2 changed; the others are taken from the earlier bytes, where 1
  // and 0 lie side by side in the order they go out in.
  RecordTableEncoder table;
  for (std::uint32_t slot = 0; slot < 4; ++slot) table.add_id("id" + std::to_string(slot), slot);
  // Added by rising slot and written last first, so the output order is 3, 2, 1, 0, the same as in
  // the old bytes.
  table.add_metadata_entry(0, old_entries[0]);
  table.add_metadata_entry(1, old_entries[1]);
  // This text lies in the table's own buffer. It separates entry 3 from entries 1 and 0, so entry
  // 3 cannot be joined with them.
  table.add_metadata(2, R"({"n":22})");
  table.add_metadata_entry(3, old_entries[3]);
  const EncodedManifest pieces = bare.encode_pieces(table);
  std::size_t entries_at = 0;
  const std::vector<std::uint8_t> bytes = bare.encode(table, &entries_at);
  EXPECT_EQ(pieces.bytes(), bytes);
  EXPECT_EQ(pieces.size(), bytes.size());
  EXPECT_EQ(pieces.metadata_entries_at(), entries_at);
  std::vector<std::size_t> borrowed;
  bool blob_in_place = false;
  for (const auto piece : pieces.pieces()) {
    EXPECT_FALSE(piece.empty());
    // Picks out the pieces that point into the old encoding, which shows that they were viewed and
    // not copied.
    if (piece.data() >= old.data() && piece.data() < old.data() + old.size()) {
      borrowed.push_back(piece.size());
    }
    blob_in_place = blob_in_place || piece.data() == bare.metadata_index->data();
  }
  // Two pieces are expected: entry 3 alone with 9 bytes, then entries 1 and 0 joined with 18.
  const std::vector<std::size_t> expected{old_entries[3].size(), old_entries[1].size() + old_entries[0].size()};
  EXPECT_EQ(borrowed, expected);
  EXPECT_TRUE(blob_in_place);

  const RuvoManifest decoded = RuvoManifest::decode(bytes);
  EXPECT_EQ(decoded.id_to_index.size(), 4u);
  ASSERT_EQ(decoded.metadata.size(), 4u);
  for (std::uint32_t slot = 0; slot < 4; ++slot) {
    EXPECT_EQ(decoded.metadata.at(slot), slot == 2 ? R"({"n":22})" : text(slot));
  }
  std::size_t seen = 0;
  table.for_each_metadata_entry(entries_at, [&](std::uint32_t slot, std::uint64_t at, std::size_t length) {
    ++seen;
    // The new text is one byte longer, so slot 2 has no old bytes to match. It also moves slots 1
    // and 0 to 19 and 28 bytes past the start, which the comparison below checks.
    if (slot == 2) return;
    ASSERT_EQ(length, old_entries[slot].size());
    EXPECT_TRUE(
        std::equal(old_entries[slot].begin(), old_entries[slot].end(), bytes.begin() + static_cast<std::ptrdiff_t>(at)))
        << slot;
  });
  // Without this count the test would also pass if the callback never ran.
  EXPECT_EQ(seen, 4u);
}

TEST(RuvoManifest, RepeatedKeyKeepsTheLaterValue) {
  std::vector<std::uint8_t> bytes;
  types::compact::Writer w(&bytes);
  // Written by hand because encode() takes its entries from a map, which cannot hold "x" twice.
  // The calls follow the order in which decode reads the fields.
  w.put_count(0);
  w.put_option_tag(false);
  w.put_varint(0);
  w.put_bytes(portable_bitmap_bytes(Bitmap()));
  w.put_count(2);  // id_to_index with "x" twice
  w.put_string("x");
  w.put_varint(1);
  w.put_string("x");
  w.put_varint(5);
  // The third zero is the option tag of metadata_index: an absent tag and a zero count are the
  // same single byte.
  for (int i = 0; i < 3; ++i) w.put_count(0);  // index_to_id, metadata; metadata_index absent
  w.put_count(0);                               // config
  for (int i = 0; i < 3; ++i) w.put_option_tag(false);
  const auto m = RuvoManifest::decode(bytes);
  EXPECT_EQ(m.id_to_index.at("x"), 5u);
}

TEST(RuvoManifest, DecodeFaultsAreDescribed) {
  auto bytes = RuvoManifest().encode();
  try {
    // Cuts off the tag of edge_store_bytes, the last field.
    RuvoManifest::decode(std::span(bytes).first(bytes.size() - 1));
    FAIL();
  } catch (const DecodeError& e) {
    EXPECT_STREQ(e.what(), types::compact::END_OF_BUFFER);
  }
  auto bad_option = bytes;
  // Byte 0 is the node count and byte 1 the tag, for which 2 is neither absent nor present.
  bad_option[1] = 2;  // prev_manifest tag
  EXPECT_THROW(RuvoManifest::decode(bad_option), DecodeError);
  RuvoManifest with_node;
  with_node.nodes = {{1, 1, SegmentType::SparseVectors}};
  auto bad_type = with_node.encode();
  // The count, offset and length take one byte each, so the type index is byte 3. Its valid values
  // are 0 to 7.
  bad_type[3] = 8;  // segment type index past SparseVectors
  EXPECT_THROW(RuvoManifest::decode(bad_type), DecodeError);
  auto bad_bitmap = bytes;
  // Byte 3 holds the bitmap's length, so byte 4 is the first of its cookie.
  bad_bitmap[4] = 0x11;  // cookie of the deleted set
  EXPECT_THROW(RuvoManifest::decode(bad_bitmap), DecodeError);
}

TEST(RuvoManifest, TruncatedOrFlippedBytesThrowOrDecode) {
  const auto bytes = full_manifest().encode();
  for (std::size_t len = 0; len < bytes.size(); ++len) {
    // No prefix may decode, since the last field ends at the last byte and every cut leaves some
    // field short.
    EXPECT_THROW(RuvoManifest::decode(std::span(bytes).first(len)), DecodeError) << len;
  }
  // The fixed seed makes every run try the same changes, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    auto flipped = bytes;
    flipped[rng() % flipped.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    try {
      // A flipped bit may still give a valid manifest, so both outcomes pass. An exception of
      // another type is not caught and fails the test.
      RuvoManifest::decode(flipped);
    } catch (const DecodeError&) {
    }
  }
}

// Skipping the slot to id map leaves it empty and changes nothing else:
// the same fields, and the same bytes refused.
TEST(RuvoManifest, SkippedReverseIdsAreStillChecked) {
  const auto bytes = full_manifest().encode();
  auto expected = full_manifest();
  expected.index_to_id.clear();
  expect_same(RuvoManifest::decode(bytes, ReverseIds::Skip), expected);
  const auto refused = [](std::span<const std::uint8_t> b, ReverseIds reverse_ids) {
    try {
      RuvoManifest::decode(b, reverse_ids);
      return false;
    } catch (const DecodeError&) {
      return true;
    }
  };
  std::mt19937 rng(5);
  for (int round = 0; round < 2000; ++round) {
    auto changed = bytes;
    changed[rng() % changed.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    // The length ranges from 0 to the full size, so the changed bit is tried both with and without
    // a cut.
    const auto b = std::span<const std::uint8_t>(changed).first(rng() % (changed.size() + 1));
    EXPECT_EQ(refused(b, ReverseIds::Skip), refused(b, ReverseIds::Keep)) << round;
  }
  RuvoManifest bad_id = full_manifest();
  // The bad id stands only in the reverse list, so the refusal has to come from reading the list
  // that Skip throws away.
  bad_id.index_to_id = {{1, std::string("\xff")}};  // not UTF-8
  EXPECT_THROW(RuvoManifest::decode(bad_id.encode(), ReverseIds::Skip), DecodeError);
}

// A manifest whose record table lists the given ids and metadata in this
// order, repeats included (which encode(), writing maps, never produces).
std::vector<std::uint8_t> listed_table(const std::vector<std::pair<std::string, std::uint32_t>>& ids,
                                       const std::vector<std::pair<std::uint32_t, std::string>>& metadata) {
  std::vector<std::uint8_t> out;
  types::compact::Writer w(&out);
  w.put_count(0);
  w.put_option_tag(false);
  w.put_varint(7);
  w.put_bytes(portable_bitmap_bytes(Bitmap()));
  w.put_count(ids.size());
  for (const auto& [id, slot] : ids) {
    w.put_string(id);
    w.put_varint(slot);
  }
  // This one reverse entry matches none of the ids. decode does not compare the two lists, and the
  // callers skip this one.
  w.put_count(1);
  w.put_varint(3);
  w.put_string("x");
  w.put_count(metadata.size());
  for (const auto& [slot, json] : metadata) {
    w.put_varint(slot);
    w.put_string(json);
  }
  w.put_option_tag(false);
  w.put_count(1);
  w.put_string("count");
  w.put_varint(2);
  for (int blob = 0; blob < 3; ++blob) w.put_option_tag(false);
  return out;
}

// The record table as views holds what the maps hold once its lists are
// applied in order (the last place of a repeated key wins), leaves the
// maps empty, and refuses exactly the bytes the maps refuse.
TEST(RuvoManifest, RecordTableViewsMatchTheMaps) {
  // "a" moves from 1 to 9, and slot 4 ends with the second of its texts. "b" and "c" may share
  // slot 4 because the map is keyed by id.
  const auto bytes = listed_table({{"a", 1}, {"b", 4}, {"a", 9}, {"c", 4}},
                                  {{4, R"({"k":1})"}, {1, "{}"}, {4, R"({"k":2})"}});
  const RuvoManifest maps = RuvoManifest::decode(bytes, ReverseIds::Skip);
  const RuvoManifest views = RuvoManifest::decode(bytes, ReverseIds::Skip, RecordTable::Views);
  EXPECT_TRUE(views.id_to_index.empty());
  EXPECT_TRUE(views.metadata.empty());
  // The list keeps both entries of "a", while the map has three ids.
  ASSERT_EQ(views.id_views.size(), 4u);
  EXPECT_EQ(views.id_views[2].id, "a");
  EXPECT_EQ(views.id_views[2].slot, 9u);
  std::unordered_map<std::string, std::uint32_t> ids;
  for (const IdView& view : views.id_views) ids.insert_or_assign(std::string(view.id), view.slot);
  std::unordered_map<std::uint32_t, std::string> metadata;
  for (const MetadataView& view : views.metadata_views) {
    metadata.insert_or_assign(view.slot, std::string(view.json));
  }
  EXPECT_EQ(ids, maps.id_to_index);
  EXPECT_EQ(metadata, maps.metadata);
  // The maps are filled in on a copy, so expect_same can compare the remaining fields of the two
  // forms.
  RuvoManifest rest = views;
  rest.id_to_index = maps.id_to_index;
  rest.metadata = maps.metadata;
  expect_same(rest, maps);

  const auto refused = [](std::span<const std::uint8_t> b, RecordTable table) {
    try {
      RuvoManifest::decode(b, ReverseIds::Skip, table);
      return false;
    } catch (const DecodeError&) {
      return true;
    }
  };
  std::mt19937 rng(9);
  for (int round = 0; round < 2000; ++round) {
    auto changed = bytes;
    changed[rng() % changed.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    const auto b = std::span<const std::uint8_t>(changed).first(rng() % (changed.size() + 1));
    // Only the refusals are compared here; the contents were checked above on the unchanged bytes.
    EXPECT_EQ(refused(b, RecordTable::Views), refused(b, RecordTable::Maps)) << round;
  }
}

TEST(FirstNodeInside, SkipsNodesPastTheEndOrOverflowing) {
  const std::vector<NodeLocation> nodes = {
      {1000, 500, SegmentType::IndexMetadata},
      {~std::uint64_t{0} - 2, 10, SegmentType::IndexMetadata},
      {100, 50, SegmentType::IndexMetadata},
      {0, 10, SegmentType::MultiVectors},
  };
  // In a file of 1200 bytes the first node ends at 1500, past the end, and the second wraps round
  // to 7. The third ends at 150 and is returned.
  auto n = first_node_inside(nodes, SegmentType::IndexMetadata, 1200);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->offset, 100u);
  // No node has this type, so the result is empty although the last node lies inside the file.
  EXPECT_FALSE(first_node_inside(nodes, SegmentType::Vectors, 1200).has_value());
}

}  // namespace
}  // namespace ruvonex::ruvo::manifest
