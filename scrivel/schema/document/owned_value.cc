#include "scrivel/schema/document/owned_value.h"

#include <algorithm>
#include <limits>

namespace scrivel::schema::document {
namespace {

constexpr __int128 NANOS_PER_SECOND = 1'000'000'000;

// Reads exactly `n` ASCII digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

// A whole RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM), "t"
// and "z" accepted in lower case. Digits of the fraction beyond nanoseconds
// are dropped. Nothing when the text is not one, or when the instant cannot
// be held as i64 nanoseconds (years before 1677 or after 2262).
std::optional<common::DateTime> parse_rfc3339(std::string_view text) {
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t first = ++pos;
    std::uint32_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  int offset_seconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const auto off_hour = digits(text, pos + 1, 2), off_minute = digits(text, pos + 4, 2);
    if (!off_hour || !off_minute || text[pos + 3] != ':' || *off_hour > 23 || *off_minute > 59) return std::nullopt;
    offset_seconds = (*off_hour * 3600 + *off_minute * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // DateTime::from_utc works in i64 nanoseconds, which span only the years
  // 1677 to 2262: the date is moved by whole 400-year Gregorian cycles (each
  // exactly 146,097 days) into that span, and the cycles are added back in
  // 128 bits before the range check.
  const int from_1800 = *year - 1800;
  const int cycles = from_1800 >= 0 ? from_1800 / 400 : -((-from_1800 + 399) / 400);
  common::OffsetDateTime shifted;
  shifted.year = *year - cycles * 400;
  shifted.month = static_cast<std::uint8_t>(*month);
  shifted.day = static_cast<std::uint8_t>(*day);
  shifted.hour = static_cast<std::uint8_t>(*hour);
  shifted.minute = static_cast<std::uint8_t>(*minute);
  shifted.second = static_cast<std::uint8_t>(*second);
  shifted.nanosecond = nanos;
  shifted.utc_offset_seconds = offset_seconds;
  const __int128 total = static_cast<__int128>(common::DateTime::from_utc(shifted).into_timestamp_nanos()) +
                         static_cast<__int128>(cycles) * 146'097 * 86'400 * NANOS_PER_SECOND;
  if (total < std::numeric_limits<std::int64_t>::min() || total > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return common::DateTime::from_timestamp_nanos(static_cast<std::int64_t>(total));
}

}  // namespace

bool can_be_rfc3339_date_time(std::string_view text) { return !text.empty() && text[0] >= '0' && text[0] <= '9'; }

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
  switch (kind()) {
    case Kind::Null: return R::leaf(L::null());
    case Kind::Str: return R::leaf(L::str(*get_if<Kind::Str>()));
    case Kind::PreTokStr: return R::leaf(L::pre_tok_str(*get_if<Kind::PreTokStr>()));
    case Kind::U64: return R::leaf(L::u64(*get_if<Kind::U64>()));
    case Kind::I64: return R::leaf(L::i64(*get_if<Kind::I64>()));
    case Kind::F64: return R::leaf(L::f64(*get_if<Kind::F64>()));
    case Kind::Bool: return R::leaf(L::boolean(*get_if<Kind::Bool>()));
    case Kind::Date: return R::leaf(L::date(*get_if<Kind::Date>()));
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
      if (node.uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return i64(static_cast<std::int64_t>(node.uint()));
      }
      return u64(node.uint());
    case JK::NegInt: return i64(node.neg_int());
    case JK::Float: return f64(node.number());
    case JK::String:
      if (can_be_rfc3339_date_time(node.string())) {
        if (const auto date_time = parse_rfc3339(node.string())) return date(*date_time);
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
        if (i + 1 < members.size() && members[i + 1]->key == members[i]->key) continue;
        entries.emplace_back(members[i]->key, from_json(members[i]->value));
      }
      return object(std::move(entries));
    }
  }
  return OwnedValue();
}

}  // namespace scrivel::schema::document
