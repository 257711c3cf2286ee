// Runs every registered analyzer over arbitrary bytes (UTF-8 or not). Nothing
// may fail; tokens must lie inside the text, in order, with increasing
// positions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scrivel/tokenizer/tokenizer_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const scrivel::tokenizer::TokenizerManager manager;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"raw", "default", "en_stem", "whitespace"}) {
    auto analyzer = *manager.get(name);
    auto stream = analyzer.token_stream(text);
    std::uint64_t previous_end = 0;
    std::uint64_t next_position = 0;
    while (stream.advance()) {
      const auto& token = stream.token();
      if (token.offset_from < previous_end || token.offset_from > token.offset_to || token.offset_to > size) {
        std::abort();
      }
      if (token.position < next_position) std::abort();
      previous_end = token.offset_to;
      next_position = token.position + 1;
    }
  }
  return 0;
}
