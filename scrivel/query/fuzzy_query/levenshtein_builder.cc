#include "scrivel/query/fuzzy_query/levenshtein_builder.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "scrivel/error/error.h"
#include "scrivel/tokenizer/unicode.h"
#include "src/base/utf8.h"

namespace scrivel::query::fuzzy_query {
namespace {

constexpr std::uint8_t MAX_SUPPORTED_DISTANCE = 2;

std::vector<std::uint32_t> code_points(std::string_view text) {
  if (!ruvonex::base::is_valid_utf8(text)) {
    throw error::ScrivelError::invalid_argument("The Levenshtein automaton requires UTF-8 text.");
  }
  std::vector<std::uint32_t> out;
  out.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    out.push_back(static_cast<std::uint32_t>(tokenizer::next_code_point(text, &offset)));
  }
  return out;
}

}  // namespace

LevenshteinAutomatonBuilder::LevenshteinAutomatonBuilder(std::uint8_t max_distance, bool transposition_cost_one)
    : max_distance_(max_distance),
      transposition_(transposition_cost_one),
      width_(2u * max_distance + 1),
      window_(2u * max_distance + 3),
      num_vectors_((1u << (2u * max_distance + 4)) - 1) {
  if (max_distance > MAX_SUPPORTED_DISTANCE) {
    throw error::ScrivelError::invalid_argument("The Levenshtein automaton supports distances up to 2 only.");
  }
  const std::uint32_t inf = max_distance_ + 1u;
  std::unordered_map<std::uint32_t, std::uint32_t> ids;
  auto intern = [&](std::uint32_t code) {
    const auto [it, inserted] = ids.try_emplace(code, static_cast<std::uint32_t>(codes_.size()));
    if (inserted) codes_.push_back(code);
    return it->second;
  };
  // Before any character the distance to the text prefix of length j is j;
  // prefixes longer than the text do not exist.
  for (std::uint32_t len = 0; len <= max_distance_; ++len) {
    std::uint32_t code = 0;
    for (std::uint32_t b = 0; b < 2 * width_; ++b) {
      const std::int64_t j = static_cast<std::int64_t>(b) - max_distance_;
      const bool real = b < width_ && j >= 0 && j <= len;
      code |= (real ? static_cast<std::uint32_t>(j) : inf) << (2 * b);
    }
    roots_.push_back(intern(code));
  }
  for (std::size_t id = 0; id < codes_.size(); ++id) {
    transitions_.resize((id + 1) * num_vectors_);
    for (std::uint32_t inside = 0; inside <= window_; ++inside) {
      for (std::uint32_t bits = 0; bits < (1u << inside); ++bits) {
        // intern may grow codes_: read the code anew each time.
        const std::uint32_t next = intern(step(codes_[id], bits, inside));
        transitions_[id * num_vectors_ + vector_index(bits, inside)] = next;
      }
    }
  }
  dead_.resize(codes_.size());
  for (std::size_t id = 0; id < codes_.size(); ++id) dead_[id] = is_dead(codes_[id]);
}

// One more character, given as `bits`: bit w says it equals the text
// character at index k - 1 - d + w (k characters read so far); only the
// first `inside` of those indices lie inside the text.
std::uint32_t LevenshteinAutomatonBuilder::step(std::uint32_t code, std::uint32_t bits, std::uint32_t inside) const {
  const std::uint32_t inf = max_distance_ + 1u;
  auto matches = [&](std::uint32_t w) { return ((bits >> w) & 1u) != 0; };
  std::array<std::uint32_t, 5> row{};
  std::uint32_t out = 0;
  for (std::uint32_t b = 0; b < width_; ++b) {
    // Row entry b is the text prefix of length j = k + 1 - d + b.
    std::uint32_t v = row_value(code, b) + (matches(b + 1) ? 0u : 1u);  // replace or keep
    if (b + 1 < width_) v = std::min(v, row_value(code, b + 1) + 1);   // one character too many
    if (b > 0) v = std::min(v, row[b - 1] + 1);                        // one text character missing
    if (transposition_ && matches(b)) v = std::min(v, swap_value(code, b));
    // Prefixes longer than the text do not exist.
    if (static_cast<std::int64_t>(b) > static_cast<std::int64_t>(inside) - 2) v = inf;
    row[b] = std::min(v, inf);
    out |= row[b] << (2 * b);
  }
  for (std::uint32_t b = 0; b < width_; ++b) {
    // A swap that ends at prefix length k + 2 - d + b: this character equals
    // the text character before that end, the next must equal the one before.
    std::uint32_t v = inf;
    if (transposition_ && matches(b + 2)) v = std::min(row_value(code, b) + 1, inf);
    out |= v << (2 * (width_ + b));
  }
  return out;
}

bool LevenshteinAutomatonBuilder::is_dead(std::uint32_t code) const {
  for (std::uint32_t b = 0; b < width_; ++b) {
    if (row_value(code, b) <= max_distance_ || swap_value(code, b) <= max_distance_) return false;
  }
  return true;
}

// Walks the reachable (band state, characters read, best distance so far)
// triples of one text breadth first. The best distance only matters in
// prefix mode; without it, it stays at d + 1.
struct LevenshteinAutomatonBuilder::CharDfaBuild {
  const LevenshteinAutomatonBuilder& builder;
  const std::vector<std::uint32_t>& text;
  const bool prefix;
  const std::uint32_t inf;
  CharDfa dfa;
  std::unordered_map<std::uint64_t, std::uint32_t> ids;
  std::vector<std::uint64_t> keys;  // by state id; 0 for the sink and accept-all states
  std::array<std::uint32_t, 3> accept_all{};  // by distance; 0 = not made yet

  CharDfaBuild(const LevenshteinAutomatonBuilder& b, const std::vector<std::uint32_t>& t, bool p)
      : builder(b), text(t), prefix(p), inf(b.max_distance_ + 1u) {
    dfa.max_distance = b.max_distance_;
    dfa.prefix = p;
    dfa.chars = text;
    std::sort(dfa.chars.begin(), dfa.chars.end());
    dfa.chars.erase(std::unique(dfa.chars.begin(), dfa.chars.end()), dfa.chars.end());
    add_state(Distance::at_least(static_cast<std::uint8_t>(inf)), false, 0);  // the sink
  }

  std::uint32_t add_state(Distance distance, bool accepts_all, std::uint64_t key) {
    const auto id = static_cast<std::uint32_t>(dfa.states.size());
    dfa.states.push_back(CharDfa::State{distance, accepts_all, {}});
    keys.push_back(key);
    return id;
  }

  // Distance from k characters read to the whole text, d + 1 when beyond.
  std::uint32_t distance_to_text(std::uint32_t param, std::uint64_t k) const {
    const std::int64_t b = static_cast<std::int64_t>(text.size()) - static_cast<std::int64_t>(k) +
                           builder.max_distance_;
    if (b < 0 || b >= static_cast<std::int64_t>(builder.width_)) return inf;
    return builder.row_value(builder.codes_[param], static_cast<std::uint32_t>(b));
  }

  std::uint32_t state_for(std::uint32_t param, std::uint64_t k, std::uint32_t best) {
    const std::uint32_t here = distance_to_text(param, k);
    if (prefix) best = std::min(best, here);
    if (builder.dead_[param] || (prefix && best == 0)) {
      if (!prefix || best >= inf) return LevenshteinDfa::SINK;
      std::uint32_t& id = accept_all[best];
      if (id == 0) id = add_state(Distance::exact(static_cast<std::uint8_t>(best)), true, 0);
      return id;
    }
    const std::uint32_t shown = prefix ? best : here;
    // Band states and characters read fit in 30 and 32 bits.
    const std::uint64_t key = (static_cast<std::uint64_t>(param) << 34) | (k << 2) | best;
    const auto [it, inserted] = ids.try_emplace(key, 0);
    if (inserted) {
      it->second = add_state(shown <= builder.max_distance_ ? Distance::exact(static_cast<std::uint8_t>(shown))
                                                             : Distance::at_least(static_cast<std::uint8_t>(inf)),
                             false, key);
    }
    return it->second;
  }

  void run() {
    const auto len = static_cast<std::uint32_t>(text.size());
    dfa.initial = state_for(builder.roots_[std::min<std::uint32_t>(len, builder.max_distance_)], 0, inf);
    for (std::uint32_t id = 1; id < dfa.states.size(); ++id) {
      if (dfa.states[id].accepts_all) continue;
      const std::uint64_t key = keys[id];
      const auto param = static_cast<std::uint32_t>(key >> 34);
      const std::uint64_t k = (key >> 2) & 0xFFFFFFFFu;
      const auto best = static_cast<std::uint32_t>(key & 3u);
      // The text window of this step starts at index k - 1 - d.
      const std::int64_t start = static_cast<std::int64_t>(k) - 1 - builder.max_distance_;
      const auto inside =
          static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(len) - start, 0,
                                                              builder.window_));
      std::vector<std::uint32_t> targets;
      targets.reserve(dfa.chars.size() + 1);
      for (std::size_t ci = 0; ci <= dfa.chars.size(); ++ci) {
        std::uint32_t bits = 0;
        if (ci < dfa.chars.size()) {
          for (std::uint32_t w = 0; w < inside; ++w) {
            const std::int64_t t = start + w;
            if (t >= 0 && text[static_cast<std::size_t>(t)] == dfa.chars[ci]) bits |= 1u << w;
          }
        }
        const std::uint32_t next = builder.transitions_[param * builder.num_vectors_ + builder.vector_index(bits, inside)];
        targets.push_back(state_for(next, k + 1, best));
      }
      dfa.states[id].targets = std::move(targets);
    }
  }
};

LevenshteinDfa LevenshteinAutomatonBuilder::build_dfa(std::string_view text, bool prefix) const {
  const std::vector<std::uint32_t> chars = code_points(text);
  CharDfaBuild build(*this, chars, prefix);
  build.run();
  return LevenshteinDfa::from_char_dfa(build.dfa);
}

const LevenshteinAutomatonBuilder& automaton_builder(std::uint8_t max_distance, bool transposition_cost_one) {
  if (max_distance > MAX_SUPPORTED_DISTANCE) {
    throw error::ScrivelError::invalid_argument("The Levenshtein automaton supports distances up to 2 only.");
  }
  static std::array<std::once_flag, 6> once;
  static std::array<std::unique_ptr<const LevenshteinAutomatonBuilder>, 6> cells;
  const std::size_t cell = max_distance * 2u + (transposition_cost_one ? 1u : 0u);
  std::call_once(once[cell], [&] {
    cells[cell] = std::make_unique<const LevenshteinAutomatonBuilder>(max_distance, transposition_cost_one);
  });
  return *cells[cell];
}

}  // namespace scrivel::query::fuzzy_query
