// The stored form of EdgeStore, in the compact field encoding: the edge count,
// then per edge from_id, to_id, edge_type (strings), weight (f32) and the
// optional metadata as the byte string of its compact JSON text. Incoming
// lists are not stored; loading rebuilds them.
#include <string>

#include "src/base/utf8.h"
#include "src/types/compact/reader.h"
#include "src/types/compact/writer.h"
#include "src/vector/error/store_error.h"
#include "src/vector/store/edge_store/edge_store.h"

namespace ruvonex::vector::store::edge_store {

namespace compact = ruvonex::types::compact;

namespace {

// Three string lengths, four weight bytes and an option tag.
constexpr std::size_t MIN_EDGE_SIZE = 8;

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<types::JsonValue> parse_metadata(std::span<const std::uint8_t> bytes) {
  try {
    return types::JsonValue::parse(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const types::JsonError&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<std::uint8_t> EdgeStore::to_bytes() const {
  std::vector<std::uint8_t> out;
  compact::Writer w(&out);
  std::size_t total = 0;
  for (const Node& node : nodes_) total += node.outgoing.size();
  w.put_count(total);
  for (Number source = 0; source < nodes_.size(); ++source) {
    for (const Link& l : nodes_[source].outgoing) {
      for (std::string_view text : {std::string_view(names_.name(source)),
                                    std::string_view(names_.name(l.peer)),
                                    std::string_view(types_.name(l.type))}) {
        if (!base::is_valid_utf8(text)) {
          throw StoreError("Failed to serialize edge store: id or edge type is not valid UTF-8");
        }
        w.put_string(text);
      }
      w.put_f32(l.weight);
      w.put_option_tag(l.metadata != NONE);
      if (l.metadata != NONE) {
        std::string json;
        try {
          json = metadata_[l.metadata].dump();
        } catch (const types::JsonError& e) {
          throw StoreError(std::string("Failed to serialize edge metadata: ") + e.what());
        }
        w.put_bytes(as_bytes(json));
      }
    }
  }
  return out;
}

EdgeStore EdgeStore::from_bytes(std::span<const std::uint8_t> bytes) {
  EdgeStore store;
  try {
    compact::Reader r(bytes);
    const std::size_t count = r.count(MIN_EDGE_SIZE);
    for (std::size_t i = 0; i < count; ++i) {
      Edge edge;
      edge.from_id = r.string();
      edge.to_id = r.string();
      edge.edge_type = r.string();
      edge.weight = r.f32();
      if (r.option_tag()) edge.metadata = parse_metadata(r.bytes());
      store.add_edge(std::move(edge));
    }
  } catch (const compact::DecodeError& e) {
    throw StoreError(std::string("Failed to deserialize EdgeStore: ") + e.what());
  }
  return store;
}

}  // namespace ruvonex::vector::store::edge_store
