/*
 * Converts pre-tokenized text to and from JSON and replays its tokens as a stream. Reading goes
 * from string to node to record, and members are then fetched by their index in a name list, so
 * the lists and the require calls must agree. The stream owns its value and steps one signed index
 * over the tokens; both token accessors share a bounds check that panics when no token is current.
 */
#include "scrivel/tokenizer/tokenized_string.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "scrivel/common/panic.h"

namespace scrivel::tokenizer {
namespace {

using common::JsonNode;
using common::JsonRecord;
using tokenizer_api::Token;

// The place in this list is the number given to require: 0 for text, 1 for tokens. It is also the
// order of the positional array form, so reordering it changes what input is accepted.
constexpr std::array<std::string_view, 2> STRING_MEMBERS = {"text", "tokens"};
constexpr std::array<std::string_view, 5> TOKEN_MEMBERS = {"offset_from", "offset_to", "position", "text",
                                                           "position_length"};

// A positional array must hold every member: the record reader fails on a
// missing one only when it is required, and all of these are.
Token read_token(const JsonNode& node) {
  const JsonRecord record(node, "struct Token", TOKEN_MEMBERS);
  Token token;
  token.offset_from = common::read_u64(record.require(0));
  token.offset_to = common::read_u64(record.require(1));
  token.position = common::read_u64(record.require(2));
  token.text = common::read_string(record.require(3));
  token.position_length = common::read_u64(record.require(4));
  return token;
}

}  // namespace

// Needs ordered_json, which keeps keys as inserted; the plain json type would sort them. Without
// an indent argument dump writes no whitespace.
std::string PreTokenizedString::to_json() const {
  nlohmann::ordered_json tokens_json = nlohmann::ordered_json::array();
  for (const Token& token : tokens) {
    tokens_json.push_back(nlohmann::ordered_json{
        {"offset_from", token.offset_from},
        {"offset_to", token.offset_to},
        {"position", token.position},
        {"text", token.text},
        {"position_length", token.position_length},
    });
  }
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["text"] = text;
  json["tokens"] = std::move(tokens_json);
  return json.dump();
}

PreTokenizedString PreTokenizedString::from_json(std::string_view text) {
  return from_json(common::parse_json(text));
}

PreTokenizedString PreTokenizedString::from_json(const JsonNode& node) {
  const JsonRecord record(node, "struct PreTokenizedString", STRING_MEMBERS);
  PreTokenizedString result;
  result.text = common::read_string(record.require(0));
  const JsonNode& tokens = record.require(1);
  if (!tokens.is_array()) common::fail_invalid_type(tokens, "a sequence");
  result.tokens.reserve(tokens.elements().size());
  for (const JsonNode& token : tokens.elements()) result.tokens.push_back(read_token(token));
  return result;
}

PreTokenizedStream::PreTokenizedStream(PreTokenizedString tokenized_string)
    : tokenized_string_(std::move(tokenized_string)) {}

bool PreTokenizedStream::advance() {
  // Starting from -1, two tokens give indexes 0 and 1, then 2, which returns false. Later calls
  // count further past the end and so stay false.
  ++current_token_;
  return current_token_ < static_cast<std::int64_t>(tokenized_string_.tokens.size());
}

std::size_t PreTokenizedStream::current_index() const {
  // Tested before the cast, since -1 as a size_t would be a huge index and end in the
  // out-of-bounds message instead.
  if (current_token_ < 0) common::panic("TokenStream not initialized. You should call advance() at least once.");
  const auto index = static_cast<std::size_t>(current_token_);
  const std::size_t len = tokenized_string_.tokens.size();
  if (index >= len) {
    common::panic("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                  std::to_string(index));
  }
  return index;
}

const Token& PreTokenizedStream::token() const { return tokenized_string_.tokens[current_index()]; }

// Edits land in the stream's own copy of the value.
Token& PreTokenizedStream::token_mut() { return tokenized_string_.tokens[current_index()]; }

}  // namespace scrivel::tokenizer
