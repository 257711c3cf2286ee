// One token of an analyzed text: its text after filtering, where its bytes
// lie in the source text and its position in the stream.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace scrivel::tokenizer_api {

struct Token {
  std::uint64_t offset_from = 0;  // byte offset of the token's first byte in the source text
  std::uint64_t offset_to = 0;    // byte offset one past its last byte
  // Ordinal position in the stream. A fresh token holds the largest value so
  // that a stream's first increment wraps it to 0.
  std::uint64_t position = std::numeric_limits<std::uint64_t>::max();
  std::string text;                  // UTF-8 text after filtering
  std::uint64_t position_length = 1;  // number of positions the token spans

  // Back to the fresh state; the text keeps its capacity.
  void reset() {
    offset_from = 0;
    offset_to = 0;
    position = std::numeric_limits<std::uint64_t>::max();
    text.clear();
    position_length = 1;
  }

  friend bool operator==(const Token&, const Token&) = default;
};

}  // namespace scrivel::tokenizer_api
