// How much the postings of an indexed field record per document: only the
// document, its term frequency too, or its positions as well. Options are
// ordered from the weakest to the strongest.
#pragma once

#include <cstdint>
#include <string_view>

namespace scrivel::schema {

class IndexRecordOption {
 public:
  enum Value : std::uint8_t {
    Basic = 0,                  // document numbers only
    WithFreqs = 1,              // and term frequencies
    WithFreqsAndPositions = 2,  // and positions
  };

  constexpr IndexRecordOption(Value value = Basic) : value_(value) {}
  constexpr operator Value() const { return value_; }

  constexpr bool has_freq() const { return value_ != Basic; }
  constexpr bool has_positions() const { return value_ == WithFreqsAndPositions; }
  // The weaker of the two: what a field recorded as *this can give to a
  // reader asking for `other`.
  constexpr IndexRecordOption downgrade(IndexRecordOption other) const {
    return value_ < other.value_ ? *this : other;
  }

  // "Basic", "WithFreqs", "WithFreqsAndPositions".
  std::string_view debug_name() const;
  // The schema JSON names: "basic", "freq", "position".
  std::string_view json_name() const;

 private:
  Value value_;
};

}  // namespace scrivel::schema
