// Builds a Levenshtein automaton from arbitrary text and runs arbitrary key
// bytes through it. The first byte picks the distance, the swap flag and the
// mode; a 0xFF byte splits text from key. Text that is not UTF-8 must be
// refused with InvalidArgument; otherwise a UTF-8 key's distance must equal
// the edit-distance table's, and a key that breaks UTF-8 never matches
// outside prefix mode.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scrivel/error/error.h"
#include "scrivel/query/fuzzy_query/edit_distance_testing.h"
#include "scrivel/query/fuzzy_query/levenshtein_builder.h"
#include "src/base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace scrivel::query::fuzzy_query;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const auto distance = static_cast<std::uint8_t>(mode % 3);
  const bool swaps = (mode & 4) != 0;
  const bool prefix = (mode & 8) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = rest.find('\xff');
  const std::string_view text = rest.substr(0, split);
  const std::string_view key = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
  if (text.size() > 64 || key.size() > 64) return 0;  // the reference table is quadratic
  try {
    const LevenshteinDfa dfa = automaton_builder(distance, swaps).build_dfa(text, prefix);
    const Distance got = dfa.eval(key);
    if (ruvonex::base::is_valid_utf8(key)) {
      const std::uint32_t want = testing::edit_distance(testing::decode(key), testing::decode(text), swaps, prefix);
      if (got.is_exact() != (want <= distance)) __builtin_trap();
      if (got.is_exact() && got.value != want) __builtin_trap();
    } else if (!prefix && got.is_exact()) {
      __builtin_trap();
    }
  } catch (const scrivel::error::ScrivelError& e) {
    if (e.kind() != scrivel::error::ErrorKind::InvalidArgument || ruvonex::base::is_valid_utf8(text)) __builtin_trap();
  }
  return 0;
}
