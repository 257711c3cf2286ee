// Opens arbitrary bytes as an SSTable of both kinds and runs every kind of
// lookup and stream on it. The only acceptable failure is an IoError; a
// crash, a sanitizer report or any other exception is a bug.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "scrivel/common/file_slice.h"
#include "scrivel/common/io_error.h"
#include "scrivel/sstable/dictionary.h"

namespace {

using scrivel::sstable::Dictionary;
using scrivel::sstable::KeyBound;

template <typename Kind>
void exercise(std::span<const std::uint8_t> data) {
  try {
    const auto dict =
        Dictionary<Kind>::open(scrivel::common::FileSlice::from_vec(std::vector<std::uint8_t>(data.begin(), data.end())));
    // Probe keys: cuts of the input itself, which often hold real keys.
    const std::size_t n = data.size();
    const std::vector<std::uint8_t> probes[] = {
        {}, std::vector<std::uint8_t>(data.begin(), data.begin() + n / 3), std::vector<std::uint8_t>(data.begin() + n / 3, data.begin() + n / 2), {0xFF, 0xFF}};
    for (const auto& probe : probes) {
      (void)dict.term_ord_or_next(probe);
      (void)dict.term_bounds_to_ord(KeyBound::excluded(probe), KeyBound::included(probes[3]));
      auto prefix = dict.prefix_range(probe).into_stream();
      for (int i = 0; i < 64 && prefix.advance(); ++i) (void)prefix.value();
    }
    auto all = dict.range().ge(probes[1]).lt(probes[2]).into_stream();
    while (all.advance()) (void)all.value();
    auto stream = dict.stream();
    while (stream.advance()) (void)stream.value();
  } catch (const scrivel::common::IoError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  exercise<scrivel::sstable::VoidSSTable>(bytes);
  exercise<scrivel::sstable::RangeSSTable>(bytes);
  return 0;
}
