// Arbitrary bytes as a pattern: building a Regex either succeeds or throws
// scrivel::fst::regex::Error; a built one is stepped over a few keys.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scrivel/fst/regex/regex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Long patterns only repeat what short ones reach, more slowly.
  if (size > 256) return 0;
  const std::string_view pattern(reinterpret_cast<const char*>(data), size);
  try {
    const scrivel::fst::regex::Regex re(pattern);
    (void)re.matches(pattern);
    (void)re.matches("");
    (void)re.matches("abc\xc3\xa9\xff");
    (void)re.debug();
  } catch (const scrivel::fst::regex::Error&) {
  }
  return 0;
}
