/*
 * Turns parsed JSON into owned value trees and exposes such trees through the generic view that
 * CompactDoc reads. from_json calls itself for array elements and object members, choosing the
 * narrowest fitting kind for numbers and trying a date before plain text. as_value goes one level
 * deep: containers yield iterators, whose elements are viewed in turn by their own as_value.
 * Iterators and borrowed leaves point into the tree, so it must outlive them unchanged.
 */
#include "scrivel/schema/document/owned_value.h"

#include <algorithm>
#include <limits>

namespace scrivel::schema::document {

// A cheap filter that spares most text a full parse. Passing it proves nothing: "2024-01-02"
// passes but has no time, so it stays a string.
bool can_be_rfc3339_date_time(std::string_view text) { return !text.empty() && text[0] >= '0' && text[0] <= '9'; }

// The pointer refers to the element in the array itself, so it stays valid after the iterator
// advances.
const OwnedValue* OwnedArrayIter::next() {
  if (rest_.empty()) return nullptr;
  const OwnedValue* v = &rest_.front();
  rest_ = rest_.subspan(1);
  return v;
}

std::optional<ObjectEntry<const OwnedValue&>> OwnedObjectIter::next() {
  if (rest_.empty()) return std::nullopt;
  const auto& entry = rest_.front();
  rest_ = rest_.subspan(1);
  return ObjectEntry<const OwnedValue&>{entry.first, entry.second};
}

ReferenceValue<OwnedArrayIter, OwnedObjectIter> OwnedValue::as_value() const {
  using R = ReferenceValue<OwnedArrayIter, OwnedObjectIter>;
  using L = ReferenceValueLeaf;
  // Each case reads the payload of the kind just matched, so get_if cannot give nullptr here. This
  // depends on Kind and the variant's alternatives keeping the same order.
  switch (kind()) {
    case Kind::Null: return R::leaf(L::null());
    case Kind::Str: return R::leaf(L::str(*get_if<Kind::Str>()));
    case Kind::PreTokStr: return R::leaf(L::pre_tok_str(*get_if<Kind::PreTokStr>()));
    case Kind::U64: return R::leaf(L::u64(*get_if<Kind::U64>()));
    case Kind::I64: return R::leaf(L::i64(*get_if<Kind::I64>()));
    case Kind::F64: return R::leaf(L::f64(*get_if<Kind::F64>()));
    case Kind::Bool: return R::leaf(L::boolean(*get_if<Kind::Bool>()));
    case Kind::Date: return R::leaf(L::date(*get_if<Kind::Date>()));
    // The view carries the facet's encoded form, not its slash-separated text.
    case Kind::Facet: return R::leaf(L::facet(get_if<Kind::Facet>()->encoded_str()));
    case Kind::Bytes: return R::leaf(L::bytes(*get_if<Kind::Bytes>()));
    case Kind::Array: return R::array(OwnedArrayIter(*get_if<Kind::Array>()));
    case Kind::Object: return R::object(OwnedObjectIter(*get_if<Kind::Object>()));
    case Kind::IpAddr: return R::leaf(L::ip_addr(*get_if<Kind::IpAddr>()));
  }
  return R::leaf(L::null());
}

OwnedValue OwnedValue::from_json(const common::JsonNode& node) {
  using JK = common::JsonNode::Kind;
  switch (node.kind()) {
    case JK::Null: return OwnedValue();
    case JK::Bool: return boolean(node.boolean());
    case JK::UInt:
      // 9223372036854775807 still becomes I64, while 9223372036854775808 becomes U64. Testing
      // before the cast keeps it from turning negative.
      if (node.uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return i64(static_cast<std::int64_t>(node.uint()));
      }
      return u64(node.uint());
    case JK::NegInt: return i64(node.neg_int());
    case JK::Float: return f64(node.number());
    case JK::String:
      if (can_be_rfc3339_date_time(node.string())) {
        // A failed parse falls through to the plain string below, so no text is lost.
        if (const auto date_time = common::parse_rfc3339(node.string())) return date(*date_time);
      }
      return str(node.string());
    case JK::Array: {
      Array elements;
      elements.reserve(node.elements().size());
      for (const common::JsonNode& element : node.elements()) elements.push_back(from_json(element));
      return array(std::move(elements));
    }
    case JK::Object: {
      // Sorted by key; stable, so that of a repeated key the last one read is
      // the last of its run and wins.
      std::vector<const common::JsonMember*> members;
      members.reserve(node.members().size());
      for (const common::JsonMember& member : node.members()) members.push_back(&member);
      std::stable_sort(members.begin(), members.end(),
                       [](const common::JsonMember* a, const common::JsonMember* b) { return a->key < b->key; });
      Object entries;
      entries.reserve(members.size());
      for (std::size_t i = 0; i < members.size(); ++i) {
        // For {"b": 1, "a": 2, "b": 3} the sorted run is a=2, b=1, b=3. The entry b=1 is skipped
        // because its neighbour has the same key, leaving a=2, b=3. Skipped values are never
        // converted.
        if (i + 1 < members.size() && members[i + 1]->key == members[i]->key) continue;
        entries.emplace_back(members[i]->key, from_json(members[i]->value));
      }
      return object(std::move(entries));
    }
  }
  return OwnedValue();
}

}  // namespace scrivel::schema::document
