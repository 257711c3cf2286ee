// Opens arbitrary bytes as a term dictionary section and reads every term
// through lookups, ordinals, bounded streams and a merge with itself. The
// only acceptable failure is an IoError; a crash, a sanitizer report or any
// other exception is a bug.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "scrivel/common/file_slice.h"
#include "scrivel/common/io_error.h"
#include "scrivel/termdict/termdict.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using scrivel::termdict::TermDictionary;
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    const TermDictionary dict =
        TermDictionary::open(scrivel::common::FileSlice::from_vec(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
    const auto probe = bytes.first(size / 4);
    (void)dict.get(probe);
    for (std::uint64_t ordinal = 0; ordinal < dict.num_terms() && ordinal < 1000; ordinal += 7) {
      (void)dict.term_info_from_ord(ordinal);
    }
    auto bounded = dict.range().ge(probe).lt(bytes.subspan(size / 4, size / 4)).into_stream();
    while (bounded.advance()) {
    }
    std::vector<scrivel::termdict::TermStreamer<scrivel::fst::AlwaysMatch>> streams;
    streams.push_back(dict.range().into_stream());
    streams.push_back(dict.range().gt(probe).into_stream());
    scrivel::termdict::TermMerger merger(std::move(streams));
    std::vector<std::pair<std::size_t, scrivel::termdict::TermInfo>> infos;
    for (int i = 0; i < 2000 && merger.advance(); ++i) merger.current_segment_ords_and_term_infos(&infos);
  } catch (const scrivel::common::IoError&) {
  }
  return 0;
}
