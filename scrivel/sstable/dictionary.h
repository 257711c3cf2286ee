// The read side of an SSTable: opens a table from a file slice, then answers
// the ordinal of a key (or of the first key after it), the ordinal bounds of
// key bounds, and ordered streams of keys with their ordinals and values.
//
// A lookup reads and decodes one block; a stream reads, in one read, only the
// blocks between those located for its two bounds. A dictionary is immutable
// and may be shared by any number of threads; every lookup and stream builds
// its own reader over the shared bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "scrivel/common/file_slice.h"
#include "scrivel/common/io_error.h"
#include "scrivel/sstable/delta.h"
#include "scrivel/sstable/sstable_index.h"

namespace scrivel::sstable {

enum class BoundKind : std::uint8_t { Included, Excluded, Unbounded };

template <typename T>
struct Bound {
  BoundKind kind = BoundKind::Unbounded;
  T value{};

  static Bound included(T v) { return Bound{BoundKind::Included, std::move(v)}; }
  static Bound excluded(T v) { return Bound{BoundKind::Excluded, std::move(v)}; }
  static Bound unbounded() { return Bound{}; }
  bool is_bounded() const { return kind != BoundKind::Unbounded; }
  friend bool operator==(const Bound&, const Bound&) = default;
};

using Key = std::vector<std::uint8_t>;
using KeyBound = Bound<Key>;
using OrdBound = Bound<std::uint64_t>;

struct TermOrdHit {
  enum class Kind : std::uint8_t { Exact, Next };
  Kind kind = Kind::Exact;
  std::uint64_t ordinal = 0;  // the key's, or the next key's

  static TermOrdHit exact(std::uint64_t o) { return {Kind::Exact, o}; }
  static TermOrdHit next(std::uint64_t o) { return {Kind::Next, o}; }
  friend bool operator==(const TermOrdHit&, const TermOrdHit&) = default;
};

// Byte-wise comparison, shorter first on a common prefix.
inline bool key_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// What every kind of table shares once opened: the block area, the index and
// the number of keys.
struct OpenedTable {
  common::FileSlice sstable_slice;  // blocks and end marker: 0 .. index offset
  SSTableIndex sstable_index;
  std::uint64_t num_terms = 0;
};

// Reads the footer and the index. Throws the I/O errors of the format:
// "failed to fill whole buffer" for a short footer, "SSTable corruption" for an
// index that does not load or a footer that points outside the table, and
// "Unsupported sstable version, expected one of [2, 3], found N".
OpenedTable open_table(const common::FileSlice& slice);

// The bytes of the blocks that can hold keys within the bounds.
common::FileSlice file_slice_for_range(const OpenedTable& table, const KeyBound& lower, const KeyBound& upper);

// The smallest key above every key that starts with `prefix`; none for an
// empty prefix or one of 0xFF bytes only.
std::optional<Key> prefix_upper_bound(std::span<const std::uint8_t> prefix);

template <typename Kind>
class Dictionary;

// Streams keys in increasing order within its bounds, forward only.
template <typename Kind>
class Streamer {
 public:
  using Value = typename Kind::Value;

  // A stream that yields nothing.
  static Streamer empty() { return Streamer(common::SharedBytes(), std::nullopt, KeyBound{}, KeyBound{}); }

  Streamer(common::SharedBytes bytes, std::optional<std::uint64_t> term_ord, KeyBound lower, KeyBound upper)
      : term_ord_(term_ord),
        lower_bound_(std::move(lower)),
        upper_bound_(std::move(upper)),
        delta_reader_(std::move(bytes)) {}

  // True when positioned on the next key. Damaged blocks throw the I/O errors
  // of DeltaReader::advance; the stream yields no key from them.
  bool advance() {
    if (ended_) return false;
    while (delta_reader_.advance()) {
      term_ord_ = term_ord_ ? *term_ord_ + 1 : 0;
      key_.resize(delta_reader_.common_prefix_len());
      const auto suffix = delta_reader_.suffix();
      key_.insert(key_.end(), suffix.begin(), suffix.end());
      if (lower_bound_.is_bounded()) {
        const bool passes = lower_bound_.kind == BoundKind::Included ? !key_less(key_, lower_bound_.value)
                                                                      : key_less(lower_bound_.value, key_);
        if (!passes) continue;
        lower_bound_ = KeyBound::unbounded();
      }
      if (upper_bound_.is_bounded()) {
        const bool passes = upper_bound_.kind == BoundKind::Included ? !key_less(upper_bound_.value, key_)
                                                                      : key_less(key_, upper_bound_.value);
        if (!passes) break;
      }
      return true;
    }
    ended_ = true;
    return false;
  }

  std::span<const std::uint8_t> key() const { return key_; }
  const Value& value() const { return delta_reader_.value(); }
  // Ordinal of the current key in the whole table; 0 before the first key.
  std::uint64_t term_ord() const { return term_ord_.value_or(0); }

 private:
  std::optional<std::uint64_t> term_ord_;    // none before the first key
  KeyBound lower_bound_;
  KeyBound upper_bound_;
  DeltaReader<typename Kind::ValueReader> delta_reader_;
  Key key_;
  bool ended_ = false;
};

template <typename Kind>
class StreamerBuilder {
 public:
  explicit StreamerBuilder(const Dictionary<Kind>& term_dict) : term_dict_(term_dict) {}

  StreamerBuilder& ge(std::span<const std::uint8_t> key) {
    lower_ = KeyBound::included(Key(key.begin(), key.end()));
    return *this;
  }
  StreamerBuilder& lt(std::span<const std::uint8_t> key) {
    upper_ = KeyBound::excluded(Key(key.begin(), key.end()));
    return *this;
  }

  Streamer<Kind> into_stream() const {
    const OpenedTable& table = term_dict_.table_;
    common::SharedBytes bytes = file_slice_for_range(table, lower_, upper_).read_bytes();
    std::optional<std::uint64_t> term_ord;
    if (lower_.is_bounded()) {
      const auto block = table.sstable_index.get_block_with_key(lower_.value);
      if (block && block->first_ordinal > 0) term_ord = block->first_ordinal - 1;
    }
    return Streamer<Kind>(std::move(bytes), term_ord, lower_, upper_);
  }

 private:
  const Dictionary<Kind>& term_dict_;
  KeyBound lower_;
  KeyBound upper_;
};

template <typename Kind>
class Dictionary {
 public:
  // Throws the errors of open_table and of reading the slice.
  static Dictionary open(const common::FileSlice& slice) { return Dictionary(open_table(slice)); }

  std::uint64_t num_terms() const { return table_.num_terms; }

  // Exact(ordinal) when the key exists, else Next(ordinal of the first key after
  // it). A key after every block's key gives Next(2^64 - 1) in a table of
  // several blocks, and Next(number of keys) in a table of one block.
  TermOrdHit term_ord_or_next(std::span<const std::uint8_t> key) const {
    const auto block = table_.sstable_index.get_block_with_key(key);
    if (!block) return TermOrdHit::next(std::numeric_limits<std::uint64_t>::max());
    DeltaReader<typename Kind::ValueSkipper> reader(block_slice(block->byte_range).read_bytes());
    const std::uint64_t first = block->first_ordinal;
    std::uint64_t i = 0;
    std::size_t m = 0;  // leading bytes of `key` that the previous entry matches
    for (; reader.advance(); ++i) {
      const std::size_t keep = reader.common_prefix_len();
      if (keep > m) continue;  // shares the previous key's smaller byte at m
      if (keep < m) return TermOrdHit::next(first + i);
      const auto suffix = reader.suffix();
      const std::size_t n = std::min(suffix.size(), key.size() - m);
      const auto diff = std::mismatch(suffix.begin(), suffix.begin() + n, key.begin() + m);
      if (diff.first != suffix.begin() + n) {
        if (*diff.first > *diff.second) return TermOrdHit::next(first + i);
        m += static_cast<std::size_t>(diff.first - suffix.begin());
        continue;
      }
      m += n;
      if (m < key.size()) continue;  // a proper prefix of the key
      return keep + suffix.size() == key.size() ? TermOrdHit::exact(first + i) : TermOrdHit::next(first + i);
    }
    return TermOrdHit::next(first + i);
  }

  // The ordinal bounds of the keys within the key bounds (lower looked up first).
  std::pair<OrdBound, OrdBound> term_bounds_to_ord(const KeyBound& lower, const KeyBound& upper) const {
    OrdBound lower_ord;
    if (lower.is_bounded()) {
      const TermOrdHit hit = term_ord_or_next(lower.value);
      lower_ord = lower.kind == BoundKind::Excluded && hit.kind == TermOrdHit::Kind::Exact
                      ? OrdBound::excluded(hit.ordinal)
                      : OrdBound::included(hit.ordinal);
    }
    OrdBound upper_ord;
    if (upper.is_bounded()) {
      const TermOrdHit hit = term_ord_or_next(upper.value);
      upper_ord = upper.kind == BoundKind::Included && hit.kind == TermOrdHit::Kind::Exact
                      ? OrdBound::included(hit.ordinal)
                      : OrdBound::excluded(hit.ordinal);
    }
    return {lower_ord, upper_ord};
  }

  StreamerBuilder<Kind> range() const { return StreamerBuilder<Kind>(*this); }
  Streamer<Kind> stream() const { return range().into_stream(); }
  // The keys that start with `prefix`.
  StreamerBuilder<Kind> prefix_range(std::span<const std::uint8_t> prefix) const {
    StreamerBuilder<Kind> builder(*this);
    builder.ge(prefix);
    if (auto upper = prefix_upper_bound(prefix)) builder.lt(*upper);
    return builder;
  }

  common::FileSlice file_slice_for_range(const KeyBound& lower, const KeyBound& upper) const {
    return sstable::file_slice_for_range(table_, lower, upper);
  }
  DeltaReader<typename Kind::ValueReader> sstable_delta_reader_for_key_range(const KeyBound& lower,
                                                                             const KeyBound& upper) const {
    return DeltaReader<typename Kind::ValueReader>(file_slice_for_range(lower, upper).read_bytes());
  }

 private:
  friend class StreamerBuilder<Kind>;

  explicit Dictionary(OpenedTable table) : table_(std::move(table)) {}

  common::FileSlice block_slice(const ByteRange& range) const {
    if (range.start > range.end || range.end > table_.sstable_slice.len()) {
      throw common::IoError(common::IoErrorKind::InvalidData, "SSTable corruption");
    }
    return table_.sstable_slice.slice(range.start, range.end);
  }

  OpenedTable table_;
};

}  // namespace scrivel::sstable
