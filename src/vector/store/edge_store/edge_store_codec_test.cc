/*
 * Tests the stored form of EdgeStore from both sides. Stores built with add_edge are written by
 * to_bytes and compared after from_bytes, while hand-made blobs are laid down through
 * compact::Writer to reach input the store would not produce itself. Failures are compared by
 * their StoreError text, which error_of turns into a string. The random tests use fixed seeds, so
 * a failure repeats in the same build.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "src/types/compact/error.h"
#include "src/types/compact/writer.h"
#include "src/vector/error/store_error.h"
#include "src/vector/store/edge_store/edge_store.h"

namespace ruvonex::vector::store::edge_store::edge_store_codec_test {
namespace {

using types::JsonValue;
namespace compact = ruvonex::types::compact;

Edge edge(std::string from, std::string to, std::string type, float weight = 1.0f,
          std::optional<JsonValue> metadata = std::nullopt) {
  return Edge{std::move(from), std::move(to), std::move(type), weight, std::move(metadata)};
}

// An empty result means nothing was thrown. Exceptions other than StoreError pass through and fail
// the test.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const StoreError& e) {
    return e.what();
  }
  return "";
}

// One tuple as the writer lays it out.
void put_tuple(compact::Writer& w, std::string_view from, std::string_view to,
               std::string_view type, float weight, std::optional<std::string_view> metadata) {
  w.put_string(from);
  w.put_string(to);
  w.put_string(type);
  w.put_f32(weight);
  w.put_option_tag(metadata.has_value());
  if (metadata) w.put_string(*metadata);
}

TEST(EdgeStoreCodecTest, RoundTripKeepsOutgoingListsAndEdges) {
  EdgeStore store;
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    std::optional<JsonValue> metadata;
    switch (rng() % 4) {
      case 0:
        metadata = JsonValue(JsonValue::Object{{"w", static_cast<std::int64_t>(i)}, {"s", "é"}});
        break;
      case 1:
        metadata = JsonValue();  // JSON null stays JSON null
        break;
      default:
        break;
    }
    // The compiler chooses the order in which these arguments draw from rng, so edges may differ
    // between builds; the checks compare with the store, not with fixed values. Weights are
    // eighths, which a float holds exactly.
    store.add_edge(edge(std::to_string(rng() % 20), std::to_string(rng() % 20),
                        rng() % 2 ? "likes" : "", static_cast<float>(rng() % 100) / 8, metadata));
    // Removal moves the last record into the hole, so the blob must carry the current list order,
    // not the insertion order.
    if (rng() % 5 == 0) {
      store.remove_edge(std::to_string(rng() % 20), std::to_string(rng() % 20), "");
    }
  }
  const EdgeStore loaded = EdgeStore::from_bytes(store.to_bytes());
  EXPECT_EQ(loaded.edge_count(), store.edge_count());
  EXPECT_EQ(loaded.outgoing(), store.outgoing());
  // Incoming lists are rebuilt in blob order; their contents must agree.
  for (const auto& [id, list] : store.incoming()) {
    // remove_edge leaves the key of an emptied list behind, but the blob holds edges alone, so the
    // loaded store may lack that key.
    if (list.empty()) continue;
    ASSERT_TRUE(loaded.incoming().contains(id));
    const auto& other = loaded.incoming().at(id);
    EXPECT_TRUE(std::is_permutation(list.begin(), list.end(), other.begin(), other.end()));
  }
  EXPECT_EQ(EdgeStore::from_bytes(EdgeStore().to_bytes()).edge_count(), 0u);
}

TEST(EdgeStoreCodecTest, ExactLayout) {
  EdgeStore store;
  store.add_edge(edge("a", "bc", "t", 1.0f, JsonValue(JsonValue::Object{{"z", 1}, {"a", true}})));
  std::vector<std::uint8_t> expected;
  compact::Writer w(&expected);
  w.put_count(1);
  put_tuple(w, "a", "bc", "t", 1.0f, R"({"a":true,"z":1})");
  EXPECT_EQ(store.to_bytes(), expected);
  // Count, three strings with one-byte lengths, weight, option tag, metadata length and 16 bytes
  // of JSON: 30 in all.
  EXPECT_EQ(expected.size(), 1u + 2 + 3 + 2 + 4 + 1 + 1 + 16);
}

TEST(EdgeStoreCodecTest, LoadingReplaysThroughUpsert) {
  std::vector<std::uint8_t> blob;
  compact::Writer w(&blob);
  w.put_count(4);
  put_tuple(w, "a", "b", "t", 1.0f, "{\"x\":1}");
  put_tuple(w, "a", "b", "t", 2.0f, "not json");  // same identity: later wins
  // Metadata that does not parse as a whole is dropped and its edge kept. The text null in the
  // next tuple does parse, giving a JSON null, which differs from no metadata.
  put_tuple(w, "c", "b", "t", 3.0f, "{} trailing");
  put_tuple(w, "c", "d", "t", 4.0f, "null");
  const EdgeStore store = EdgeStore::from_bytes(blob);
  EXPECT_EQ(store.edge_count(), 3u);
  EXPECT_EQ(store.get_edge("a", "b", "t"), edge("a", "b", "t", 2.0f));
  EXPECT_EQ(store.get_edge("c", "b", "t"), edge("c", "b", "t", 3.0f));
  EXPECT_EQ(store.get_edge("c", "d", "t"), edge("c", "d", "t", 4.0f, JsonValue()));
  const auto& in_b = store.incoming().at("b");
  ASSERT_EQ(in_b.size(), 2u);
  EXPECT_EQ(in_b[0].peer_id, "a");
  EXPECT_EQ(in_b[1].peer_id, "c");
}

TEST(EdgeStoreCodecTest, WriterRefusesWhatTheReaderCouldNotLoad) {
  EdgeStore bad_metadata;
  bad_metadata.add_edge(edge("a", "b", "t", 1.0f, JsonValue(std::string("\xff"))));
  EXPECT_EQ(error_of([&] { bad_metadata.to_bytes(); }).rfind("Failed to serialize edge metadata: ", 0),
            0u);

  EdgeStore bad_id;
  bad_id.add_edge(edge("a\xc3", "b", "t"));
  EXPECT_EQ(error_of([&] { bad_id.to_bytes(); }),
            "Failed to serialize edge store: id or edge type is not valid UTF-8");
}

TEST(EdgeStoreCodecTest, DecodingFaultsAreReported) {
  const std::string prefix = "Failed to deserialize EdgeStore: ";
  EXPECT_EQ(error_of([] { EdgeStore::from_bytes({}); }),
            prefix + compact::END_OF_BUFFER);
  // A huge count with nothing behind it is refused before anything is sized by it.
  EXPECT_EQ(error_of([] { EdgeStore::from_bytes(std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0x7F}); }),
            prefix + compact::END_OF_BUFFER);

  std::vector<std::uint8_t> bad_utf8;
  compact::Writer w(&bad_utf8);
  w.put_count(1);
  // Written past the check in to_bytes: 0xC3 opens a two-byte sequence that 0x28 cannot continue.
  put_tuple(w, "\xc3\x28", "b", "t", 1.0f, std::nullopt);
  EXPECT_EQ(error_of([&] { EdgeStore::from_bytes(bad_utf8); }), prefix + compact::INVALID_UTF8);

  std::vector<std::uint8_t> bad_tag;
  compact::Writer t(&bad_tag);
  t.put_count(1);
  put_tuple(t, "a", "b", "t", 1.0f, std::nullopt);
  // Without metadata the tuple ends in its option tag. A 1 here would instead make the reader look
  // for a byte string and run out of input.
  bad_tag.back() = 2;
  EXPECT_EQ(error_of([&] { EdgeStore::from_bytes(bad_tag); }), prefix + compact::BAD_OPTION_TAG);
}

// Every truncation and many bit flips of a real blob either load or fail with
// a StoreError; none may crash or allocate from a corrupt count.
TEST(EdgeStoreCodecTest, DamagedBlobsFailCleanly) {
  EdgeStore store;
  for (int i = 0; i < 30; ++i) {
    // The moduli 7, 5 and 2 repeat together after 70 steps, so these 30 edges have distinct
    // identities and none overwrites another.
    Edge e = edge(std::to_string(i % 7), std::to_string(i % 5), i % 2 ? "a" : "b",
                  static_cast<float>(i));
    if (i % 3 != 0) e.metadata = JsonValue(JsonValue::Array{i, "x"});
    store.add_edge(std::move(e));
  }
  const std::vector<std::uint8_t> blob = store.to_bytes();
  // The count in front still promises 30 edges, so a shortened blob runs out of bytes; the full
  // length is left out because it loads.
  for (std::size_t n = 0; n < blob.size(); ++n) {
    const std::vector<std::uint8_t> cut(blob.begin(), blob.begin() + n);
    EXPECT_NE(error_of([&] { EdgeStore::from_bytes(cut); }), "") << "truncated to " << n;
  }
  std::mt19937 rng(11);
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<std::uint8_t> damaged = blob;
    damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    try {
      const EdgeStore loaded = EdgeStore::from_bytes(damaged);
      std::size_t listed = 0;
      for (const auto& [id, list] : loaded.outgoing()) listed += list.size();
      // A flipped bit may give two edges the same identity, so the total is held against
      // edge_count() and not against 30.
      EXPECT_EQ(listed, loaded.edge_count());
    } catch (const StoreError&) {
    }
  }
}

}  // namespace
}  // namespace ruvonex::vector::store::edge_store::edge_store_codec_test
