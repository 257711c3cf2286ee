/*
 * Checks the manager's contract: which names exist at the start, that lookups give independent
 * analyzers, that copies of a manager see each other's registrations, and that lookups and
 * registrations may overlap across threads.
 */
#include "scrivel/tokenizer/tokenizer_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "scrivel/tokenizer/raw_tokenizer.h"

namespace scrivel::tokenizer {
namespace {

// Takes a non-const analyzer because opening a stream uses the analyzer's own scratch state. Each
// text is copied out before the stream moves on.
std::vector<std::string> texts(TextAnalyzer& analyzer, std::string_view text) {
  std::vector<std::string> out;
  auto stream = analyzer.token_stream(text);
  stream.process([&](const tokenizer_api::Token& token) { out.push_back(token.text); });
  return out;
}

TEST(TokenizerManagerTest, HoldsExactlyTheDefaultAnalyzers) {
  const TokenizerManager manager;
  for (const char* name : {"raw", "default", "en_stem", "whitespace"}) EXPECT_TRUE(manager.get(name)) << name;
  // Near misses: other case, a trailing space, the empty name and plausible names that are not
  // registered.
  for (const char* name : {"DEFAULT", "Raw", "default ", "", "simple", "lowercase"}) {
    EXPECT_FALSE(manager.get(name)) << name;
  }
}

TEST(TokenizerManagerTest, GetHandsOutIndependentCopies) {
  const TokenizerManager manager;
  auto first = *manager.get("default");
  auto second = *manager.get("default");
  // Two live streams at once: each copy has its own scratch token.
  auto a = first.token_stream("Alpha Beta");
  auto b = second.token_stream("Gamma");
  ASSERT_TRUE(a.advance());
  ASSERT_TRUE(b.advance());
  // Moves the first stream again while the second rests on its token. With shared scratch state,
  // "beta" would overwrite "gamma".
  ASSERT_TRUE(a.advance());
  EXPECT_EQ(a.token().text, "beta");
  EXPECT_EQ(b.token().text, "gamma");
}

TEST(TokenizerManagerTest, RegisterReplacesAndCopiesShareTheMap) {
  TokenizerManager manager;
  // Copied before the registrations below, so finding them through the copy proves a shared map
  // and not a snapshot.
  const TokenizerManager copy = manager;
  manager.register_("default", TextAnalyzer(RawTokenizer()));
  manager.register_("mine", TextAnalyzer(RawTokenizer()));
  auto replaced = *copy.get("default");
  EXPECT_EQ(texts(replaced, "Hello, World"), std::vector<std::string>{"Hello, World"});
  EXPECT_TRUE(copy.get("mine"));
  // A new manager has only the defaults.
  auto fresh = *TokenizerManager().get("default");
  EXPECT_EQ(texts(fresh, "Hello, World"), (std::vector<std::string>{"hello", "world"}));
  EXPECT_FALSE(TokenizerManager().get("mine"));
}

TEST(TokenizerManagerTest, ThreadsLookUpAndRegisterConcurrently) {
  TokenizerManager manager;
  std::vector<std::thread> threads;
  // Thread 0 keeps replacing extra0, extra1 and extra2 while the other three look up and run
  // en_stem. Every reader uses its own copy, and with it its own stemmer, outside the lock.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&manager, t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0) {
          manager.register_("extra" + std::to_string(i % 3), TextAnalyzer(RawTokenizer()));
        } else {
          auto analyzer = *manager.get("en_stem");
          EXPECT_EQ(texts(analyzer, "Running cats"), (std::vector<std::string>{"run", "cat"}));
        }
      }
    });
  }
  // The threads hold a reference to the local manager, so they must end before it goes out of
  // scope.
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(manager.get("extra2"));
}

}  // namespace
}  // namespace scrivel::tokenizer
