/*
 * Runs analyzers, single stemmers and the facet tokenizer over small inputs and compares the
 * resulting tokens with expected text, byte offsets and positions. Most analyzer cases sit in one
 * table and go through the manager, a collecting helper and a comparing helper; separate tests
 * cover stream reuse, filter order and copies. Offsets refer to the source text even where a
 * filter changes the token's length.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scrivel/schema/facet.h"
#include "scrivel/tokenizer/facet_tokenizer.h"
#include "scrivel/tokenizer/lower_caser.h"
#include "scrivel/tokenizer/remove_long.h"
#include "scrivel/tokenizer/simple_tokenizer.h"
#include "scrivel/tokenizer/stemmer.h"
#include "scrivel/tokenizer/tokenizer.h"
#include "scrivel/tokenizer/tokenizer_manager.h"
#include "scrivel/tokenizer/whitespace_tokenizer.h"

namespace scrivel::tokenizer {
namespace {

using tokenizer_api::Token;

// Has no position_length, since expect_tokens requires 1 for every token.
struct Expected {
  std::string text;
  std::uint64_t offset_from;
  std::uint64_t offset_to;
  std::uint64_t position;
};

// Tokens are copied because the stream reuses its token from one step to the next.
std::vector<Token> collect(TextAnalyzer& analyzer, std::string_view text) {
  std::vector<Token> tokens;
  auto stream = analyzer.token_stream(text);
  stream.process([&](const Token& token) { tokens.push_back(token); });
  return tokens;
}

void expect_tokens(const std::vector<Token>& actual, const std::vector<Expected>& expected) {
  // A fatal check, so that a size mismatch leaves the helper before the loop could index past the
  // end of actual.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actual[i].text, expected[i].text);
    EXPECT_EQ(actual[i].offset_from, expected[i].offset_from);
    EXPECT_EQ(actual[i].offset_to, expected[i].offset_to);
    EXPECT_EQ(actual[i].position, expected[i].position);
    EXPECT_EQ(actual[i].position_length, 1u);
  }
}

// The two words straddle the limit of 40 bytes: 39 pass, while 40 are already dropped.
const std::string WORD_39(39, 'x');
const std::string WORD_40(40, 'y');

struct AnalyzerCase {
  const char* analyzer;
  std::string text;
  std::vector<Expected> tokens;
};

TEST(AnalyzerTest, RegisteredAnalyzersTokenizeTheCases) {
  // Offsets count bytes, not characters. In "Grüße ÀB²" the first word has five letters but seven
  // bytes, so the second starts at 8 and, with 2 + 1 + 2 bytes, ends at 13. After "a " the 40-byte
  // word fills 2 to 42, which puts b at 43. The long U+0130 case has 19 + 2 + 18 = 39 bytes and
  // passes, although lower-casing makes it 40. Whitespace splitting keeps a vertical tab and
  // U+00A0 inside tokens, and raw yields one empty token for empty text where default yields none.
  const std::vector<AnalyzerCase> cases = {
      {"default", "Hello, World!", {{"hello", 0, 5, 0}, {"world", 7, 12, 1}}},
      {"default",
       "foo_bar don't x2",
       {{"foo", 0, 3, 0}, {"bar", 4, 7, 1}, {"don", 8, 11, 2}, {"t", 12, 13, 3}, {"x2", 14, 16, 4}}},
      // A dropped token still uses up its position; 39 bytes pass.
      {"default", "a " + WORD_40 + " b", {{"a", 0, 1, 0}, {"b", 43, 44, 2}}},
      {"default", "a " + WORD_39, {{"a", 0, 1, 0}, {WORD_39, 2, 41, 1}}},
      // U+00B2 is numeric; both tokens take the Unicode lower-casing path.
      {"default", "Grüße ÀB²", {{"grüße", 0, 7, 0}, {"àb²", 8, 13, 1}}},
      // Each code point on its own: no final sigma.
      {"default", "ΣΑΣ", {{"σασ", 0, 6, 0}}},
      // U+0130 becomes i and a combining dot; the limit saw the 2-byte form.
      {"default", "\u0130", {{"i\u0307", 0, 2, 0}}},
      {"default", std::string(19, 'a') + "\u0130" + std::string(18, 'b'),
       {{std::string(19, 'a') + "i\u0307" + std::string(18, 'b'), 0, 39, 0}}},
      // Below U+00AA nothing non-ASCII is a token character; U+00AA is.
      {"default", "a\u00A9b\u00AAc", {{"a", 0, 1, 0}, {"b\u00AAc", 3, 7, 1}}},
      // Digits of other scripts, CJK letters and letters above the BMP.
      {"default", "\u0663\u4E2D \U00010400", {{"\u0663\u4E2D", 0, 5, 0}, {"\U00010428", 6, 10, 1}}},
      // Bytes that are not UTF-8 separate tokens.
      {"default", "ab\xFF\xC3" "cd", {{"ab", 0, 2, 0}, {"cd", 4, 6, 1}}},
      {"default", "", {}},
      {"default", " ,;-_ ", {}},
      {"en_stem", "Running cats", {{"run", 0, 7, 0}, {"cat", 8, 12, 1}}},
      {"en_stem", "the generously GENERALIZED", {{"the", 0, 3, 0}, {"generous", 4, 14, 1}, {"general", 15, 26, 2}}},
      {"whitespace", "a\vb c", {{"a\vb", 0, 3, 0}, {"c", 4, 5, 1}}},
      {"whitespace", "\t Foo,bar\r\n\fbaz\u00A0qux ", {{"Foo,bar", 2, 9, 0}, {"baz\u00A0qux", 12, 20, 1}}},
      {"whitespace", "    ", {}},
      {"raw", "", {{"", 0, 0, 0}}},
      {"raw", " Hello, World! ", {{" Hello, World! ", 0, 15, 0}}},
  };
  TokenizerManager manager;
  for (const AnalyzerCase& c : cases) {
    SCOPED_TRACE(std::string(c.analyzer) + " on '" + c.text + "'");
    // Each case gets a fresh copy from the manager, so no state carries over from one row to the
    // next.
    auto analyzer = manager.get(c.analyzer);
    ASSERT_TRUE(analyzer.has_value());
    expect_tokens(collect(*analyzer, c.text), c.tokens);
  }
}

TEST(AnalyzerTest, StreamsOfOneAnalyzerStartAfresh) {
  // The scratch token and the lower-caser's buffer are reused; nothing of a
  // previous stream may leak into the next one.
  auto analyzer = *TokenizerManager().get("default");
  // Non-ASCII words come first and plain ASCII words follow, so text left in the lower-caser's
  // buffer would show in the later tokens. The two-byte capitals also shift the offsets: "Übel"
  // ends at 5, not 4.
  expect_tokens(collect(analyzer, "Übel ÄRGER and more"), {{"übel", 0, 5, 0},
                                                           {"ärger", 6, 12, 1},
                                                           {"and", 13, 16, 2},
                                                           {"more", 17, 21, 3}});
  // Position and offsets start at 0 again although the stream before ended at position 3.
  expect_tokens(collect(analyzer, "Zwei"), {{"zwei", 0, 4, 0}});

  auto stream = analyzer.token_stream("one two");
  // Here next stands for advance plus token: it gives a pointer to the current token, or null at
  // the end. The first token's text is checked before the second call, which may reuse the same
  // token object.
  const Token* first = stream.next();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->text, "one");
  ASSERT_NE(stream.next(), nullptr);
  EXPECT_EQ(stream.next(), nullptr);
  EXPECT_FALSE(stream.advance());
}

TEST(AnalyzerTest, FiltersRunInTheOrderAdded) {
  // Stemming before lower-casing sees the capitals and leaves the word whole.
  auto stem_first =
      TextAnalyzer::builder(SimpleTokenizer()).filter(Stemmer(Language::English)).filter(LowerCaser()).build();
  expect_tokens(collect(stem_first, "RUNNING running"), {{"running", 0, 7, 0}, {"run", 8, 15, 1}});
  // The length limit sees the text of the filter before it.
  auto limit_last = TextAnalyzer::builder(SimpleTokenizer()).filter(LowerCaser()).filter(RemoveLongFilter(3)).build();
  // Each U+0130 takes two source bytes, so after two of them and a space "ab" starts at 5. Its two
  // bytes stay under the limit of 3, and it keeps position 1 although the word before it was
  // dropped.
  expect_tokens(collect(limit_last, "\u0130\u0130 ab"), {{"ab", 5, 7, 1}});
}

TEST(AnalyzerTest, CopiesAreIndependent) {
  // No lower-caser is needed, as the words are lower-case already.
  auto original = TextAnalyzer::builder(WhitespaceTokenizer()).filter(Stemmer(Language::English)).build();
  TextAnalyzer copy = original;
  auto first = original.token_stream("walking talking");
  auto second = copy.token_stream("jumped");
  ASSERT_TRUE(first.advance());
  ASSERT_TRUE(second.advance());
  // The first stream moves to its second word while the copy's stream still rests on "jump". Both
  // the texts and the positions, 1 against 0, show that neither touches the other's state.
  ASSERT_TRUE(first.advance());
  EXPECT_EQ(first.token().text, "talk");
  EXPECT_EQ(second.token().text, "jump");
  EXPECT_EQ(first.token().position, 1u);
  EXPECT_EQ(second.token().position, 0u);
}

TEST(StemmerTest, EveryLanguageStems) {
  struct Case {
    Language language;
    std::string word;
    std::string stem;
  };
  const std::vector<Case> cases = {
      {Language::English, "consignments", "consign"},
      {Language::French, "continuellement", "continuel"},
      {Language::German, "aufeinanderfolgenden", "aufeinanderfolg"},
      {Language::Russian, "вечерами", "вечер"},
      {Language::Spanish, "corriendo", "corr"},
      {Language::Turkish, "kitaplar", "kitap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    SnowballStemmer stemmer(c.language);
    // Starts out filled to show that stem replaces the content and does not append to it.
    std::string out = "left over";
    stemmer.stem(c.word, &out);
    EXPECT_EQ(out, c.stem);
  }
  // Every language has a stemmer; an empty word stems to itself.
  for (int language = 0; language <= static_cast<int>(Language::Turkish); ++language) {
    SnowballStemmer stemmer(static_cast<Language>(language));
    std::string out = "x";
    stemmer.stem("", &out);
    EXPECT_EQ(out, "") << language;
  }
}

TEST(FacetTokenizerTest, YieldsTheRootAndEveryAncestor) {
  struct Case {
    std::string encoded;
    std::vector<std::string> texts;
  };
  using namespace std::string_literals;
  // Levels are separated by zero bytes, and each token is the prefix that ends before one of them,
  // the root being the empty prefix. In "top\0\0x" the zeros at 3 and 4 cut "top" and "top\0", and
  // the full string comes last. The s suffix is needed because a plain literal would stop at its
  // first zero byte. Empty input yields the root once.
  const std::vector<Case> cases = {
      {"", {""}},
      {"a", {"", "a"}},
      {"a\0b\0c"s, {"", "a", "a\0b"s, "a\0b\0c"s}},
      {"top\0\0x"s, {"", "top", "top\0"s, "top\0\0x"s}},
  };
  // One tokenizer serves all cases in turn, so each stream must start afresh.
  FacetTokenizer tokenizer;
  for (const Case& c : cases) {
    std::vector<std::string> texts;
    auto stream = tokenizer.token_stream(c.encoded);
    stream.process([&](const Token& token) {
      // All tokens of a facet share position 0 and an empty offset range, whatever their depth.
      EXPECT_EQ(token.position, 0u);
      EXPECT_EQ(token.offset_from, 0u);
      EXPECT_EQ(token.offset_to, 0u);
      EXPECT_EQ(token.position_length, 1u);
      texts.push_back(token.text);
    });
    EXPECT_EQ(texts, c.texts);
    EXPECT_FALSE(stream.advance());
  }
}

TEST(FacetTokenizerTest, SplitsParsedFacets) {
  using namespace std::string_literals;
  FacetTokenizer tokenizer;
  const auto texts_of = [&](std::string_view facet_text) {
    std::vector<std::string> texts;
    // Kept in a named local because the stream reads the facet's encoded text until process has
    // finished.
    const auto facet = schema::Facet::from_text(facet_text);
    auto stream = tokenizer.token_stream(facet.encoded_str());
    stream.process([&](const Token& token) { texts.push_back(token.text); });
    return texts;
  };
  EXPECT_EQ(texts_of("/"), std::vector<std::string>{""});
  // The C++ literal spells the text /top/a\/b/leaf. The escaped slash belongs to the segment "a/b"
  // and does not start a new level, so there are three levels plus the root: four tokens, not
  // five.
  EXPECT_EQ(texts_of("/top/a\\/b/leaf"), (std::vector<std::string>{"", "top", "top\0a/b"s, "top\0a/b\0leaf"s}));
}

}  // namespace
}  // namespace scrivel::tokenizer
