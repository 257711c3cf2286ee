/*
 * Pins the JSON form of pre-tokenized text down to exact bytes and exact error messages, and the
 * stream's behavior before, during and after its tokens. Values are built by one helper and
 * compared whole through operator==. The tokens are deliberately out of order or at odds with the
 * text, so any sorting or checking against the text would show up as a failure.
 */
#include "scrivel/tokenizer/tokenized_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scrivel/common/panic.h"

namespace scrivel::tokenizer {
namespace {

using tokenizer_api::Token;

Token make_token(std::uint64_t from, std::uint64_t to, std::uint64_t position, std::string text,
                 std::uint64_t position_length = 1) {
  Token token;
  token.offset_from = from;
  token.offset_to = to;
  token.position = position;
  token.text = std::move(text);
  token.position_length = position_length;
  return token;
}

// The escaped quotes and newline check string escaping. The position 18446744073709551615 is 2^64
// - 1, the largest u64, which must survive writing and reading without being rounded as a double
// would be.
TEST(PreTokenizedStringTest, WritesCompactJsonInMemberOrder) {
  const PreTokenizedString empty{"", {}};
  EXPECT_EQ(empty.to_json(), R"({"text":"","tokens":[]})");
  const PreTokenizedString value{
      "Say \"hi\"\n",
      {make_token(5, 7, 7, "hi"), make_token(0, 3, 18446744073709551615u, "say", 2)},
  };
  const std::string json = value.to_json();
  EXPECT_EQ(json,
            R"({"text":"Say \"hi\"\n","tokens":[)"
            R"({"offset_from":5,"offset_to":7,"position":7,"text":"hi","position_length":1},)"
            R"({"offset_from":0,"offset_to":3,"position":18446744073709551615,"text":"say","position_length":2}]})");
  EXPECT_EQ(PreTokenizedString::from_json(json), value);
}

// All three inputs describe one token. The second hides a nested value under an unknown key, which
// has to be skipped whole; the third mixes a positional token and an object token in one list, as
// each token picks its form separately.
TEST(PreTokenizedStringTest, ReadsObjectsInAnyOrderAndPositionalArrays) {
  const PreTokenizedString hi{"hi", {make_token(0, 2, 0, "hi")}};
  EXPECT_EQ(PreTokenizedString::from_json(R"(["hi", [[0, 2, 0, "hi", 1]]])"), hi);
  EXPECT_EQ(PreTokenizedString::from_json(
                R"( {"tokens": [{"foo": [1, {"x": null}], "text": "hi", "position_length": 1, "position": 0,
                    "offset_to": 2, "offset_from": 0}], "extra": "ignored", "text": "hi"} )"),
            hi);
  EXPECT_EQ(PreTokenizedString::from_json(R"({"text":"hi","tokens":[[0,2,0,"hi",1],{"offset_from":0,"offset_to":2,)"
                                          R"("position":0,"text":"hi","position_length":1}]})")
                .tokens.size(),
            2u);
}

TEST(PreTokenizedStringTest, RejectsMalformedValues) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Columns count from 1 and mark where the reader noticed the problem. A missing field is noticed
  // at the closing brace: {"tokens":[]} has 13 characters, hence column 13. A duplicate is noticed
  // at the end of the second key, hence column 18. The integer 18446744073709551616 is 2^64, one
  // too large for a u64, so it is reported as a floating point number.
  const std::vector<Case> cases = {
      {R"({"text":"hi","tokens":[{"offset_from":0,"offset_to":2,"position":0,"text":"hi"}]})",
       "missing field `position_length` at line 1 column 79"},
      {R"({"tokens":[]})", "missing field `text` at line 1 column 13"},
      {R"({"text":"a","text":"b","tokens":[]})", "duplicate field `text` at line 1 column 18"},
      {R"(["hi"])", "invalid length 1, expected struct PreTokenizedString with 2 elements at line 1 column 6"},
      {R"(["hi",[],1])", "invalid length 3, expected 2 elements in sequence at line 1 column 11"},
      {R"(["hi",[[0,2,0,"hi"]]])", "invalid length 4, expected struct Token with 5 elements at line 1 column 19"},
      {R"(["hi",[[0,2,0,"hi",1,0]]])", "invalid length 6, expected 5 elements in sequence at line 1 column 23"},
      {R"(["hi",[[-1,2,0,"hi",1]]])", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {R"(["hi",[[0.5,2,0,"hi",1]]])", "invalid type: floating point `0.5`, expected u64 at line 1 column 11"},
      {R"(["hi",[[0,"2",0,"hi",1]]])", "invalid type: string \"2\", expected u64 at line 1 column 13"},
      {R"(["hi",[[0,2,18446744073709551616,"hi",1]]])",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 32"},
      {R"(["hi",[[0,2,0,7,1]]])", "invalid type: integer `7`, expected a string at line 1 column 15"},
      {R"([7,[]])", "invalid type: integer `7`, expected a string at line 1 column 2"},
      {R"(["hi",{}])", "invalid type: map, expected a sequence at line 1 column 7"},
      {R"("hi")", "invalid type: string \"hi\", expected struct PreTokenizedString at line 1 column 4"},
      {R"({"text":"hi","tokens":[]} x)", "trailing characters at line 1 column 27"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Only JsonReadError is caught, so an exception of another type also fails the test.
    try {
      PreTokenizedString::from_json(c.json);
      ADD_FAILURE() << "read succeeded";
    } catch (const common::JsonReadError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(PreTokenizedStreamTest, ReplaysTheTokensUnchanged) {
  const std::vector<Token> tokens = {make_token(3, 9, 5, "later"), make_token(0, 2, 1, "earlier", 3)};
  PreTokenizedStream stream(PreTokenizedString{"whatever", tokens});
  EXPECT_THROW(stream.token(), common::Panic);
  try {
    stream.token_mut();
  } catch (const common::Panic& panic) {
    EXPECT_STREQ(panic.what(), "TokenStream not initialized. You should call advance() at least once.");
  }
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token(), tokens[0]);
  std::vector<Token> rest;
  // The first token was already taken by the advance above, so process delivers just the second
  // one. The positions run 5 then 1, which shows that the list order is kept.
  stream.process([&](const Token& token) { rest.push_back(token); });
  EXPECT_EQ(rest, std::vector<Token>{tokens[1]});
  // Asked twice because the index keeps growing after the end; the answer must stay false.
  EXPECT_FALSE(stream.advance());
  EXPECT_FALSE(stream.advance());
  EXPECT_THROW(stream.token(), common::Panic);

  // With no tokens the first advance moves the index from -1 to 0, which already equals the size.
  PreTokenizedStream empty(PreTokenizedString{"text", {}});
  EXPECT_FALSE(empty.advance());
}

}  // namespace
}  // namespace scrivel::tokenizer
