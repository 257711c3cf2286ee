// The automaton a Levenshtein builder makes for one text: deterministic over
// the bytes of UTF-8 keys. Each state knows the edit distance of the bytes
// read so far to the text, exactly when it is within the builder's maximum
// and as a lower bound otherwise. State SINK is the only state from which no
// accepted key can be reached; every other state leads to one. Bytes that do
// not continue well-formed UTF-8 lead to SINK (in prefix mode, once a
// beginning already matched, they keep the match).
//
// Immutable once built; any number of threads may walk it at once.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace scrivel::query::fuzzy_query {

struct Distance {
  enum class Kind : std::uint8_t { Exact, AtLeast };
  Kind kind = Kind::AtLeast;
  std::uint8_t value = 0;

  static constexpr Distance exact(std::uint8_t d) { return {Kind::Exact, d}; }
  static constexpr Distance at_least(std::uint8_t d) { return {Kind::AtLeast, d}; }
  constexpr bool is_exact() const { return kind == Kind::Exact; }
  bool operator==(const Distance&) const = default;
};

// A deterministic automaton over code points: state 0 is the sink; each
// state has one target per entry of `chars` (distinct, increasing) and one
// for every other code point.
struct CharDfa {
  std::uint8_t max_distance = 0;
  // Prefix mode: a state with an exact distance has already matched, so
  // bytes that break UTF-8 after it keep that match instead of killing it.
  bool prefix = false;
  struct State {
    Distance distance;
    bool accepts_all = false;            // every continuation keeps `distance`
    std::vector<std::uint32_t> targets;  // by index in chars, then "other"
  };
  std::vector<std::uint32_t> chars;
  std::vector<State> states;
  std::uint32_t initial = 0;
};

class LevenshteinDfa {
 public:
  static constexpr std::uint32_t SINK = 0;

  // Encodes a character automaton over UTF-8 bytes.
  static LevenshteinDfa from_char_dfa(const CharDfa& dfa);

  std::uint32_t initial_state() const { return initial_; }
  std::uint32_t transition(std::uint32_t state, std::uint8_t byte) const {
    return transitions_[state * num_classes_ + byte_class_[byte]];
  }
  Distance distance(std::uint32_t state) const { return distances_[state]; }
  std::uint32_t num_states() const { return static_cast<std::uint32_t>(distances_.size()); }

  // The distance after all of `key`.
  Distance eval(std::string_view key) const;

 private:
  std::array<std::uint8_t, 256> byte_class_{};  // bytes that always act alike share a class
  std::uint32_t num_classes_ = 0;
  std::vector<std::uint32_t> transitions_;  // state * num_classes_ + class -> state
  std::vector<Distance> distances_;         // by state
  std::uint32_t initial_ = SINK;

  friend class Utf8Encoder;
};

}  // namespace scrivel::query::fuzzy_query
