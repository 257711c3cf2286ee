// Reads arbitrary bytes as the JSON form of pre-tokenized text. The only
// acceptable failure is the JSON reader's error; a value that reads must write
// and read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scrivel/tokenizer/tokenized_string.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto value = scrivel::tokenizer::PreTokenizedString::from_json(text);
    if (!(scrivel::tokenizer::PreTokenizedString::from_json(value.to_json()) == value)) std::abort();
  } catch (const scrivel::common::JsonReadError&) {
  }
  return 0;
}
