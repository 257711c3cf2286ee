// Text that arrives already tokenized: the indexer indexes exactly the given
// tokens instead of running the field's analyzer. Nothing ties the tokens to
// the text: offsets, token texts and positions are taken as they are.
//
// JSON form, written compactly with the keys in this order:
//   {"text":"hi","tokens":[{"offset_from":0,"offset_to":2,"position":0,"text":"hi","position_length":1}]}
// Read back from an object (keys in any order, unknown keys skipped, every
// listed key required exactly once) or from a positional array of exactly the
// members in that order; the integers are JSON integers from 0 to 2^64 - 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scrivel/common/json_reader.h"
#include "scrivel/tokenizer_api/token_stream.h"

namespace scrivel::tokenizer {

struct PreTokenizedString {
  std::string text;                          // the full text, as a stored field keeps it
  std::vector<tokenizer_api::Token> tokens;  // the tokens to index, in stream order

  // The compact JSON form. Throws nlohmann::json::type_error when a string is
  // not valid UTF-8.
  std::string to_json() const;

  // Reads the JSON form; throws common::JsonReadError with the reader's
  // standard texts. The node form serves a caller that parsed already.
  static PreTokenizedString from_json(std::string_view text);
  static PreTokenizedString from_json(const common::JsonNode& node);

  friend bool operator==(const PreTokenizedString&, const PreTokenizedString&) = default;
};

// Replays a pre-tokenized value's tokens unchanged, in list order.
class PreTokenizedStream final : public tokenizer_api::TokenStream {
 public:
  explicit PreTokenizedStream(PreTokenizedString tokenized_string);

  // Calls after the end keep returning false.
  bool advance() override;
  // Only after an advance that returned true: before the first advance they
  // stop with "TokenStream not initialized. You should call advance() at least
  // once.", past the end with an index-out-of-range panic.
  const tokenizer_api::Token& token() const override;
  tokenizer_api::Token& token_mut() override;

 private:
  std::size_t current_index() const;

  PreTokenizedString tokenized_string_;
  std::int64_t current_token_ = -1;  // index of the current token; -1 before the first advance
};

}  // namespace scrivel::tokenizer
