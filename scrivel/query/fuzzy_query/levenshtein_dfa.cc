#include "scrivel/query/fuzzy_query/levenshtein_dfa.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "scrivel/fst/regex/unicode.h"

namespace scrivel::query::fuzzy_query {

// Turns each character state into a byte state with the same number, plus
// states inside multi-byte characters: one chain per prefix that the text's
// own characters share, and shared chains for every other character. Only
// well-formed UTF-8 gets through (no overlong forms, surrogates or values
// above U+10FFFF).
class Utf8Encoder {
 public:
  explicit Utf8Encoder(const CharDfa& dfa) : dfa_(dfa) {
    for (const std::uint32_t c : dfa.chars) {
      std::string bytes;
      fst::regex::append_utf8(&bytes, c);
      encoded_.push_back(std::move(bytes));
    }
    split_byte_classes();
    lead_members_.resize(representative_.size());
    for (std::size_t m = 0; m < encoded_.size(); ++m) {
      lead_members_[out_.byte_class_[static_cast<std::uint8_t>(encoded_[m][0])]].push_back(m);
    }
  }

  LevenshteinDfa run() {
    out_.num_classes_ = static_cast<std::uint32_t>(representative_.size());
    out_.transitions_.assign(dfa_.states.size() * out_.num_classes_, LevenshteinDfa::SINK);
    for (const CharDfa::State& s : dfa_.states) out_.distances_.push_back(s.distance);
    for (std::uint32_t id = 0; id < dfa_.states.size(); ++id) {
      const CharDfa::State& s = dfa_.states[id];
      if (id == LevenshteinDfa::SINK) continue;
      if (s.accepts_all) {
        for (std::uint32_t cls = 0; cls < out_.num_classes_; ++cls) set(id, cls, id);
        continue;
      }
      encode_state(id, s);
    }
    out_.initial_ = dfa_.initial;
    return std::move(out_);
  }

 private:
  struct Lead {
    std::uint32_t length;  // bytes in the character
    std::uint8_t lo, hi;   // allowed second byte
  };

  // Where each byte class of a lead byte sends a well-formed character.
  static std::optional<Lead> lead_of(std::uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return Lead{2, 0x80, 0xBF};
    if (b == 0xE0) return Lead{3, 0xA0, 0xBF};
    if (b == 0xED) return Lead{3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return Lead{3, 0x80, 0xBF};
    if (b == 0xF0) return Lead{4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return Lead{4, 0x80, 0xBF};
    if (b == 0xF4) return Lead{4, 0x80, 0x8F};
    return std::nullopt;
  }

  // Bytes act alike unless a boundary of the UTF-8 ranges or a byte of one
  // of the text's characters separates them.
  void split_byte_classes() {
    std::vector<bool> starts(257, false);
    starts[0] = starts[256] = true;
    for (const int v : {0x80, 0x90, 0xA0, 0xC0, 0xC2, 0xE0, 0xE1, 0xED, 0xEE, 0xF0, 0xF1, 0xF4, 0xF5}) starts[v] = true;
    for (const std::string& bytes : encoded_) {
      for (const char ch : bytes) {
        const auto v = static_cast<std::uint8_t>(ch);
        starts[v] = starts[v + 1] = true;
      }
    }
    std::uint32_t cls = 0;
    for (int v = 0; v < 256; ++v) {
      if (v > 0 && starts[static_cast<std::size_t>(v)]) ++cls;
      if (starts[static_cast<std::size_t>(v)]) representative_.push_back(static_cast<std::uint8_t>(v));
      out_.byte_class_[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(cls);
    }
  }

  void set(std::uint32_t state, std::uint32_t cls, std::uint32_t target) {
    out_.transitions_[state * out_.num_classes_ + cls] = target;
  }

  // Where bytes that break UTF-8 lead from a state: nowhere, unless a prefix
  // search has already matched there.
  std::uint32_t fallback_of(const CharDfa::State& s) {
    if (!dfa_.prefix || !s.distance.is_exact()) return LevenshteinDfa::SINK;
    const auto [it, inserted] = accept_all_.try_emplace(s.distance.value, 0);
    if (inserted) {
      for (std::uint32_t id = 0; id < dfa_.states.size() && it->second == 0; ++id) {
        if (dfa_.states[id].accepts_all && dfa_.states[id].distance == s.distance) it->second = id;
      }
      if (it->second == 0) {
        it->second = new_state(s.distance);
        for (std::uint32_t cls = 0; cls < out_.num_classes_; ++cls) set(it->second, cls, it->second);
      }
    }
    return it->second;
  }

  // Inside a character, the bytes read so far match whatever they matched
  // before it began.
  Distance inner_distance(std::uint32_t fallback) const {
    if (fallback != LevenshteinDfa::SINK) return out_.distances_[fallback];
    return Distance::at_least(static_cast<std::uint8_t>(dfa_.max_distance + 1));
  }

  std::uint32_t new_state(Distance distance) {
    const auto id = static_cast<std::uint32_t>(out_.distances_.size());
    out_.distances_.push_back(distance);
    out_.transitions_.resize(out_.transitions_.size() + out_.num_classes_, LevenshteinDfa::SINK);
    return id;
  }

  // A state from which `remaining` bytes, the first within lo..hi and the
  // others continuation bytes, lead to `target`; anything else to
  // `fallback`.
  std::uint32_t any_tail(std::uint32_t target, std::uint8_t lo, std::uint8_t hi, std::uint32_t remaining,
                         std::uint32_t fallback) {
    if (target == LevenshteinDfa::SINK && fallback == LevenshteinDfa::SINK) return LevenshteinDfa::SINK;
    const auto key = std::make_tuple(target, lo, hi, remaining, fallback);
    if (const auto it = tails_.find(key); it != tails_.end()) return it->second;
    const std::uint32_t next = remaining == 1 ? target : any_tail(target, 0x80, 0xBF, remaining - 1, fallback);
    const std::uint32_t id = new_state(inner_distance(fallback));
    for (std::uint32_t cls = 0; cls < out_.num_classes_; ++cls) {
      const std::uint8_t r = representative_[cls];
      set(id, cls, r >= lo && r <= hi ? next : fallback);
    }
    tails_.emplace(key, id);
    return id;
  }

  // The state after the first `depth` bytes shared by the text characters
  // `members` (indices into chars); `other` is where every other character
  // goes.
  std::uint32_t inner(const CharDfa::State& s, const std::vector<std::size_t>& members, std::size_t depth,
                      std::uint8_t lo, std::uint8_t hi, std::uint32_t remaining, std::uint32_t fallback) {
    const std::uint32_t other = s.targets.back();
    std::vector<std::uint32_t> row(out_.num_classes_, fallback);
    bool useful = fallback != LevenshteinDfa::SINK;
    for (std::uint32_t cls = 0; cls < out_.num_classes_; ++cls) {
      const std::uint8_t r = representative_[cls];
      if (r < lo || r > hi) continue;
      std::vector<std::size_t> next;
      for (const std::size_t m : members) {
        if (static_cast<std::uint8_t>(encoded_[m][depth]) == r) next.push_back(m);
      }
      std::uint32_t target;
      if (remaining == 1) {
        target = next.empty() ? other : s.targets[next.front()];
      } else if (next.empty()) {
        target = any_tail(other, 0x80, 0xBF, remaining - 1, fallback);
      } else {
        target = inner(s, next, depth + 1, 0x80, 0xBF, remaining - 1, fallback);
      }
      row[cls] = target;
      useful = useful || target != LevenshteinDfa::SINK;
    }
    if (!useful) return LevenshteinDfa::SINK;
    const std::uint32_t id = new_state(inner_distance(fallback));
    for (std::uint32_t cls = 0; cls < out_.num_classes_; ++cls) set(id, cls, row[cls]);
    return id;
  }

  void encode_state(std::uint32_t id, const CharDfa::State& s) {
    const std::uint32_t fallback = fallback_of(s);
    const std::uint32_t other = s.targets.back();
    for (std::uint32_t cls = 0; cls < out_.num_classes_; ++cls) {
      const std::uint8_t r = representative_[cls];
      const std::vector<std::size_t>& members = lead_members_[cls];
      std::uint32_t target;
      if (r < 0x80) {
        target = members.empty() ? other : s.targets[members.front()];
      } else if (const std::optional<Lead> lead = lead_of(r)) {
        target = members.empty() ? any_tail(other, lead->lo, lead->hi, lead->length - 1, fallback)
                                 : inner(s, members, 1, lead->lo, lead->hi, lead->length - 1, fallback);
      } else {
        target = fallback;
      }
      set(id, cls, target);
    }
  }

  const CharDfa& dfa_;
  std::vector<std::string> encoded_;          // UTF-8 of each entry of chars
  std::vector<std::uint8_t> representative_;  // smallest byte of each class
  std::vector<std::vector<std::size_t>> lead_members_;  // by class: chars whose first byte it is
  std::map<std::uint8_t, std::uint32_t> accept_all_;  // distance -> state
  std::map<std::tuple<std::uint32_t, std::uint8_t, std::uint8_t, std::uint32_t, std::uint32_t>, std::uint32_t> tails_;
  LevenshteinDfa out_;
};

LevenshteinDfa LevenshteinDfa::from_char_dfa(const CharDfa& dfa) { return Utf8Encoder(dfa).run(); }

Distance LevenshteinDfa::eval(std::string_view key) const {
  std::uint32_t state = initial_;
  for (const char ch : key) state = transition(state, static_cast<std::uint8_t>(ch));
  return distance(state);
}

}  // namespace scrivel::query::fuzzy_query
