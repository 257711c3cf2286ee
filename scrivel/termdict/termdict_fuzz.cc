// Two modes, chosen by the first byte:
//  - even: the rest is opened as a term dictionary section and read through
//    lookups, ordinals, bounded streams and a merge with itself; the only
//    acceptable failure is an IoError;
//  - odd: the rest is cut at 0x00 bytes into terms, which are written with
//    term infos derived from them and read back; every term must come back
//    with its ordinal and TermInfo.
// A crash, a sanitizer report, any other exception or a wrong answer is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "scrivel/common/file_slice.h"
#include "scrivel/common/io.h"
#include "scrivel/common/io_error.h"
#include "scrivel/termdict/termdict.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using scrivel::termdict::TermDictionary;
using scrivel::termdict::TermInfo;

void check(bool ok) {
  if (!ok) std::abort();
}

void read_damaged(std::span<const std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  try {
    const TermDictionary dict = TermDictionary::open(scrivel::common::FileSlice::from_vec(Bytes(bytes.begin(), bytes.end())));
    const auto probe = bytes.first(size / 4);
    (void)dict.get(probe);
    for (std::uint64_t ordinal = 0; ordinal < dict.num_terms() && ordinal < 1000; ordinal += 7) {
      (void)dict.term_info_from_ord(ordinal);
    }
    auto bounded = dict.range().ge(probe).lt(bytes.subspan(size / 4, size / 4)).into_stream();
    while (bounded.advance()) {
    }
    std::vector<scrivel::termdict::TermStreamer<scrivel::fst::AlwaysMatch>> streams;
    streams.push_back(dict.stream());
    streams.push_back(dict.range().gt(probe).into_stream());
    scrivel::termdict::TermMerger merger(std::move(streams));
    std::vector<std::pair<std::size_t, TermInfo>> infos;
    for (int i = 0; i < 2000 && merger.advance(); ++i) merger.current_segment_ords_and_term_infos(&infos);
  } catch (const scrivel::common::IoError&) {
  }
}

// A TermInfo that depends on the term, its ordinal and the ranges before it.
TermInfo info_for(const Bytes& term, std::uint64_t ordinal, std::uint64_t postings, std::uint64_t positions) {
  const std::uint64_t len = term.size() * 37 + (ordinal % 3) * 1000;
  const std::uint64_t pos_len = term.empty() ? 0 : term[0] * std::uint64_t{term.size()};
  return TermInfo{static_cast<std::uint32_t>(term.size() * 1000003 + ordinal), {postings, postings + len},
                  {positions, positions + pos_len}};
}

void round_trip(std::span<const std::uint8_t> data) {
  std::set<Bytes> terms;
  Bytes term;
  for (const std::uint8_t byte : data) {
    if (byte == 0) {
      terms.insert(term);
      term.clear();
    } else {
      term.push_back(byte);
    }
  }
  terms.insert(term);
  Bytes bytes;
  scrivel::common::VecWriter writer(&bytes);
  scrivel::termdict::TermDictionaryBuilder builder(&writer);
  std::vector<TermInfo> infos;
  std::uint64_t postings = 0;
  std::uint64_t positions = 0;
  for (const auto& t : terms) {
    infos.push_back(info_for(t, infos.size(), postings, positions));
    postings = infos.back().postings_range.end;
    positions = infos.back().positions_range.end;
    builder.insert(t, infos.back());
  }
  builder.finish();
  const TermDictionary dict = TermDictionary::open(scrivel::common::FileSlice::from_vec(std::move(bytes)));
  check(dict.num_terms() == terms.size());
  auto stream = dict.stream();
  std::uint64_t ordinal = 0;
  for (const auto& t : terms) {
    check(stream.advance());
    check(Bytes(stream.key().begin(), stream.key().end()) == t);
    check(stream.term_ord() == ordinal);
    check(stream.value() == infos[ordinal]);
    check(dict.get(t) == infos[ordinal]);
    ++ordinal;
  }
  check(!stream.advance());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    read_damaged(rest);
  } else {
    round_trip(rest);
  }
  return 0;
}
