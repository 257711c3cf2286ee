#include "scrivel/query/fuzzy_query/levenshtein_builder.h"

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scrivel/error/error.h"
#include "scrivel/query/fuzzy_query/edit_distance_testing.h"
#include "src/base/base_testing.h"

namespace scrivel::query::fuzzy_query::levenshtein_test {
namespace {

using ruvonex::base::testing::error_of;
using testing::decode;
using testing::edit_distance;
using testing::encode;

Distance expected(std::uint32_t reference, std::uint8_t max_distance) {
  return reference <= max_distance ? Distance::exact(static_cast<std::uint8_t>(reference))
                                   : Distance::at_least(static_cast<std::uint8_t>(max_distance + 1));
}

std::string show(Distance d) { return (d.is_exact() ? "exact " : "at least ") + std::to_string(d.value); }

TEST(LevenshteinDfa, SmallCases) {
  struct Case {
    const char* text;
    const char* key;
    std::uint8_t distance;
    bool swaps;
    bool prefix;
    Distance want;
  };
  const Distance no = Distance::at_least(1);
  const Distance no1 = Distance::at_least(2);
  const Distance no2 = Distance::at_least(3);
  const std::vector<Case> cases = {
      {"abc", "abc", 0, false, false, Distance::exact(0)},
      {"abc", "ab", 0, false, false, no},
      {"abc", "abcd", 0, false, false, no},
      {"abc", "abcd", 0, false, true, Distance::exact(0)},  // begins with the text
      {"abc", "ab", 0, false, true, no},
      {"", "", 0, false, false, Distance::exact(0)},
      {"", "x", 1, false, false, Distance::exact(1)},
      {"", "xyz", 0, false, true, Distance::exact(0)},
      {"abc", "acb", 1, true, false, Distance::exact(1)},  // one swap
      {"abc", "acb", 1, false, false, no1},
      {"abc", "acb", 2, false, false, Distance::exact(2)},
      {"abc", "cab", 2, true, false, Distance::exact(2)},  // a swap and an edit
      {"ca", "abc", 2, true, false, no2},                    // restricted: no edit after a swap
      {"kitten", "sitting", 2, false, false, no2},
      {"kitten", "sittin", 2, false, false, Distance::exact(2)},
      {"kitten", "sitt", 2, false, true, no2},  // every beginning is too short
      {"kitten", "sittenly", 2, false, true, Distance::exact(1)},
      {"abc", "xbcdefgh", 1, false, true, Distance::exact(1)},
      {"abc", "bc", 1, false, false, Distance::exact(1)},
      // Code points, not bytes: one two-byte letter for one ASCII letter.
      {"cafe", "café", 1, false, false, Distance::exact(1)},
      {"café", "cafe", 0, false, false, no},
      {"日本語", "日本", 1, false, false, Distance::exact(1)},
      {"日本語", "本日語", 1, true, false, Distance::exact(1)},
      {"a😀b", "ab", 1, false, false, Distance::exact(1)},
      {"a😀b", "a😁b", 1, false, false, Distance::exact(1)},
      // Bytes that break UTF-8 never match, except after a prefix match.
      {"abc", "ab\xff", 2, false, false, no2},
      {"abc", "abc\xff", 0, false, true, Distance::exact(0)},
      {"abc", "abc\xc3", 0, false, true, Distance::exact(0)},
      {"a", "\xc1\x81", 1, false, false, no1},     // an overlong "A"
      {"a", "\xed\xa0\x80", 1, false, false, no1},  // a surrogate
      {"ab", "a\xc3", 1, false, false, no1},        // cut short
  };
  for (const Case& c : cases) {
    const LevenshteinDfa dfa = automaton_builder(c.distance, c.swaps).build_dfa(c.text, c.prefix);
    EXPECT_EQ(show(dfa.eval(c.key)), show(c.want))
        << c.text << " / " << c.key << " d=" << int(c.distance) << " swaps=" << c.swaps << " prefix=" << c.prefix;
  }
}

// Words to search with, ASCII ones and the same with some letters made
// multi-byte (two, three and four bytes).
std::vector<std::string> texts() {
  std::vector<std::string> words = testing::dictionary_words(120);
  if (words.empty()) words = testing::generated_words(120, 7);
  const std::vector<std::uint32_t> wide = {0xE9, 0x3B1, 0x5D0, 0x4E2D, 0x1F600};
  std::mt19937 rng(11);
  const std::size_t ascii = words.size();
  for (std::size_t i = 0; i < ascii; i += 2) {
    std::vector<std::uint32_t> chars = decode(words[i]);
    for (std::uint32_t& c : chars) {
      if (rng() % 3 == 0) c = wide[rng() % wide.size()];
    }
    words.push_back(encode(chars));
  }
  return words;
}

// Keys near `text`: up to three random edits drawn from its own letters and
// a few others, some with a tail appended.
std::vector<std::string> keys_near(const std::string& text, std::mt19937& rng) {
  const std::vector<std::uint32_t> base = decode(text);
  std::vector<std::uint32_t> pool = base;
  for (const std::uint32_t c : {std::uint32_t{'e'}, std::uint32_t{'z'}, std::uint32_t{0xE9}, std::uint32_t{0x4E2D},
                                std::uint32_t{0x1F600}}) {
    pool.push_back(c);
  }
  std::vector<std::string> out = {text};
  for (int n = 0; n < 40; ++n) {
    std::vector<std::uint32_t> k = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = k.empty() ? 0 : rng() % (k.size() + 1);
      switch (rng() % 4) {
        case 0:
          k.insert(k.begin() + static_cast<std::ptrdiff_t>(at), pool[rng() % pool.size()]);
          break;
        case 1:
          if (at < k.size()) k.erase(k.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 2:
          if (at < k.size()) k[at] = pool[rng() % pool.size()];
          break;
        default:
          if (at + 1 < k.size()) std::swap(k[at], k[at + 1]);
      }
    }
    if (rng() % 4 == 0) {
      for (int t = static_cast<int>(rng() % 4); t >= 0; --t) k.push_back(pool[rng() % pool.size()]);
    }
    out.push_back(encode(k));
  }
  return out;
}

// Every key's distance through the automaton against the full table, for
// every distance, with and without swaps, whole and prefix.
TEST(LevenshteinDfa, AgreesWithTheEditDistanceTable) {
  const std::vector<std::string> words = texts();
  std::mt19937 rng(5);
  std::size_t checked = 0;
  std::size_t matched = 0;
  for (std::size_t w = 0; w < words.size(); ++w) {
    const std::string& text = words[w];
    std::vector<std::string> keys = keys_near(text, rng);
    for (int i = 0; i < 5; ++i) keys.push_back(words[rng() % words.size()]);
    const std::vector<std::uint32_t> text_chars = decode(text);
    // The table's distance of each key, with and without swaps, whole and
    // prefix: the same for every limit.
    std::vector<std::uint32_t> table[2][2];
    for (const std::string& key : keys) {
      const std::vector<std::uint32_t> key_chars = decode(key);
      for (const bool swaps : {false, true}) {
        for (const bool prefix : {false, true}) {
          table[swaps][prefix].push_back(edit_distance(key_chars, text_chars, swaps, prefix));
        }
      }
    }
    for (std::uint8_t d = 0; d <= 2; ++d) {
      for (const bool swaps : {false, true}) {
        for (const bool prefix : {false, true}) {
          const LevenshteinDfa dfa = automaton_builder(d, swaps).build_dfa(text, prefix);
          for (std::size_t k = 0; k < keys.size(); ++k) {
            const std::string& key = keys[k];
            const std::uint32_t ref = table[swaps][prefix][k];
            const Distance got = dfa.eval(key);
            ASSERT_EQ(show(got), show(expected(ref, d)))
                << "text " << text << " key " << key << " d=" << int(d) << " swaps=" << swaps << " prefix=" << prefix;
            ++checked;
            matched += got.is_exact() ? 1 : 0;
          }
        }
      }
    }
  }
  // The edits must land on both sides of every limit for the test to mean much.
  EXPECT_GT(matched, checked / 10);
  EXPECT_LT(matched, checked * 9 / 10);
}

// The sink is the only hopeless state: from any other state some key is
// still accepted, and once the sink is reached nothing is.
TEST(LevenshteinDfa, OnlyTheSinkIsHopeless) {
  for (const char* text : {"abcd", "日本", "xay"}) {
    for (std::uint8_t d = 0; d <= 2; ++d) {
      for (const bool swaps : {false, true}) {
        const LevenshteinDfa dfa = automaton_builder(d, swaps).build_dfa(text, false);
        // Reachability of an exact state, backwards over all byte edges.
        std::vector<bool> alive(dfa.num_states(), false);
        for (std::uint32_t s = 0; s < dfa.num_states(); ++s) alive[s] = dfa.distance(s).is_exact();
        for (bool changed = true; changed;) {
          changed = false;
          for (std::uint32_t s = 0; s < dfa.num_states(); ++s) {
            for (int b = 0; b < 256 && !alive[s]; ++b) {
              if (alive[dfa.transition(s, static_cast<std::uint8_t>(b))]) alive[s] = changed = true;
            }
          }
        }
        for (std::uint32_t s = 0; s < dfa.num_states(); ++s) {
          EXPECT_EQ(alive[s], s != LevenshteinDfa::SINK) << text << " state " << s << " d=" << int(d);
        }
      }
    }
  }
}

TEST(LevenshteinBuilder, RefusesDistanceThreeAndBadText) {
  EXPECT_EQ(error_of<error::ScrivelError>([] { automaton_builder(3, false); }),
            "An invalid argument was passed: 'The Levenshtein automaton supports distances up to 2 only.'");
  EXPECT_EQ(error_of<error::ScrivelError>([] { automaton_builder(1, false).build_dfa("a\xff", false); }),
            "An invalid argument was passed: 'The Levenshtein automaton requires UTF-8 text.'");
}

TEST(LevenshteinBuilder, EachCellIsMadeOnceUnderRacingThreads) {
  std::vector<const LevenshteinAutomatonBuilder*> seen(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &automaton_builder(2, i % 2 == 0); });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], &automaton_builder(2, i % 2 == 0));
    EXPECT_EQ(seen[i]->max_distance(), 2);
    EXPECT_EQ(seen[i]->transposition_cost_one(), i % 2 == 0);
  }
}

}  // namespace
}  // namespace scrivel::query::fuzzy_query::levenshtein_test
