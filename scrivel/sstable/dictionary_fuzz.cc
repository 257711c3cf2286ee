// Two modes, chosen by the first byte:
//  - even: the rest is opened as an SSTable of both kinds and every kind of
//    lookup and stream runs on it; the only acceptable failure is an IoError;
//  - odd: the rest is cut at 0x00 bytes into keys, which are written as a
//    table and read back; every key must come back with its ordinal and
//    value, and lookups of the input's pieces must agree with the key set.
// A crash, a sanitizer report, any other exception or a wrong answer is a bug.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <set>
#include <span>
#include <vector>

#include "scrivel/common/file_slice.h"
#include "scrivel/common/io_error.h"
#include "scrivel/sstable/dictionary.h"
#include "scrivel/sstable/writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using scrivel::sstable::ByteRange;
using scrivel::sstable::Dictionary;
using scrivel::sstable::KeyBound;
using scrivel::sstable::RangeSSTable;
using scrivel::sstable::TermOrdHit;

void check(bool ok) {
  if (!ok) std::abort();
}

template <typename Kind>
void read_damaged(std::span<const std::uint8_t> data) {
  try {
    const auto dict = Dictionary<Kind>::open(scrivel::common::FileSlice::from_vec(Bytes(data.begin(), data.end())));
    // Probe keys: cuts of the input itself, which often hold real keys.
    const std::size_t n = data.size();
    const Bytes probes[] = {{}, Bytes(data.begin(), data.begin() + n / 3),
                            Bytes(data.begin() + n / 3, data.begin() + n / 2), {0xFF, 0xFF}};
    for (const auto& probe : probes) {
      (void)dict.term_ord_or_next(probe);
      (void)dict.term_bounds_to_ord(KeyBound::excluded(probe), KeyBound::included(probes[3]));
      auto prefix = dict.prefix_range(probe).into_stream();
      for (int i = 0; i < 64 && prefix.advance(); ++i) (void)prefix.value();
    }
    auto range = dict.range().ge(probes[1]).lt(probes[2]).into_stream();
    while (range.advance()) (void)range.value();
    auto stream = dict.stream();
    while (stream.advance()) (void)stream.value();
  } catch (const scrivel::common::IoError&) {
  }
}

void round_trip(std::span<const std::uint8_t> data) {
  std::set<Bytes> keys;
  Bytes key;
  for (const std::uint8_t byte : data) {
    if (byte == 0) {
      keys.insert(key);
      key.clear();
    } else {
      key.push_back(byte);
    }
  }
  keys.insert(key);
  scrivel::sstable::Writer<RangeSSTable, Bytes> writer{Bytes{}};
  std::uint64_t at = 0;
  for (const auto& k : keys) {
    writer.insert(k, ByteRange{at, at + k.size()});
    at += k.size();
  }
  const auto dict = Dictionary<RangeSSTable>::open(scrivel::common::FileSlice::from_vec(std::move(writer).finish()));
  check(dict.num_terms() == keys.size());
  auto stream = dict.stream();
  std::uint64_t ordinal = 0;
  at = 0;
  for (const auto& k : keys) {
    check(stream.advance());
    check(Bytes(stream.key().begin(), stream.key().end()) == k);
    check(stream.term_ord() == ordinal);
    check(stream.value() == ByteRange{at, at + k.size()});
    check(dict.term_ord_or_next(k) == TermOrdHit::exact(ordinal));
    ++ordinal;
    at += k.size();
  }
  check(!stream.advance());
  // Pieces of the input as probes: found exactly when they are keys, else
  // the next key's ordinal (or past the end).
  for (std::size_t cut = 0; cut < data.size(); cut += 1 + data.size() / 16) {
    const Bytes probe(data.begin() + cut, data.begin() + std::min(data.size(), cut + 5));
    const auto it = keys.lower_bound(probe);
    const std::uint64_t next = static_cast<std::uint64_t>(std::distance(keys.begin(), it));
    const TermOrdHit hit = dict.term_ord_or_next(probe);
    if (it != keys.end() && *it == probe) {
      check(hit == TermOrdHit::exact(next));
    } else if (it != keys.end()) {
      check(hit == TermOrdHit::next(next));
    } else {
      check(hit.kind == TermOrdHit::Kind::Next && hit.ordinal >= keys.size());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    read_damaged<scrivel::sstable::VoidSSTable>(rest);
    read_damaged<RangeSSTable>(rest);
  } else {
    round_trip(rest);
  }
  return 0;
}
