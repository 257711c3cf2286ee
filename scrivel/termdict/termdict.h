// The term dictionary of one indexed field: an FST from each term's bytes to
// its ordinal, and the term-info store that gives the TermInfo of an ordinal.
//
// Section layout (little-endian):
//   FST | term-info store | u64 store length | u32 version 1 | u32 type 1 (Fst)
// The last four bytes (the type) are what open() checks first; open_fst()
// and finish_fst() handle the section without them.
//
// A dictionary is immutable once opened and shared by any number of threads;
// every lookup and stream keeps its own state. Builders, streamers and the
// merger belong to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "scrivel/common/file_slice.h"
#include "scrivel/common/io.h"
#include "scrivel/common/io_error.h"
#include "scrivel/fst/fst.h"
#include "scrivel/fst/union.h"
#include "scrivel/termdict/term_info.h"
#include "scrivel/termdict/term_info_store.h"

namespace scrivel::termdict {

enum class DictionaryType : std::uint32_t { Fst = 1, SSTable = 2 };

// "Fst" for 1, "SSTable" for any other value.
std::string debug_text(DictionaryType type);

// An FST failure met while reading (damaged nodes) as the I/O error the
// dictionary reports.
common::IoError fst_read_error(const fst::Error& error);

template <fst::Automaton A>
class TermStreamerBuilder;
template <fst::Automaton A>
class TermStreamer;

class TermDictionary {
 public:
  // Checks the type tag, then opens the rest as open_fst() does. Throws I/O
  // errors of kind other: "Unsupported dictionary type, compiled scrivel with
  // Fst, but got SSTable" for type 2, "Unsupported dictionary type, found N"
  // for any other type but 1.
  static TermDictionary open(const common::FileSlice& slice);
  // Opens a section without its type tag. Throws I/O errors: kind other
  // "Unsupported fst version, expected 1, found N"; kind invalid data "Fst data
  // is corrupted: Fst(...)" when the FST does not open, and for a section
  // whose lengths disagree with its size.
  static TermDictionary open_fst(const common::FileSlice& slice);
  // The dictionary of no terms; never fails.
  static TermDictionary empty();

  std::uint64_t num_terms() const { return term_info_store_.num_terms(); }
  // The key's ordinal, if it is a term.
  std::optional<std::uint64_t> term_ord(std::span<const std::uint8_t> key) const;
  std::optional<TermInfo> get(std::span<const std::uint8_t> key) const;
  // The ordinal must be below num_terms(); anything else is an I/O error.
  TermInfo term_info_from_ord(std::uint64_t ordinal) const { return term_info_store_.get(ordinal); }

  // Every term, narrowed with ge / gt / le / lt.
  TermStreamerBuilder<fst::AlwaysMatch> range() const;
  // Every term, in increasing byte order.
  TermStreamer<fst::AlwaysMatch> stream() const;
  // The terms `aut` accepts; `aut` must outlive the builder and its stream.
  template <fst::Automaton A>
  TermStreamerBuilder<A> search(const A& aut) const;
  template <fst::Automaton A>
  TermStreamerBuilder<A> search(const A&& aut) const = delete;  // would dangle

  const fst::Map& fst_map() const { return *fst_index_; }

 private:
  TermDictionary(std::shared_ptr<const fst::Map> fst_index, TermInfoStore store)
      : fst_index_(std::move(fst_index)), term_info_store_(std::move(store)) {}

  std::shared_ptr<const fst::Map> fst_index_;
  TermInfoStore term_info_store_;
};

// The process-wide section of a dictionary of no terms, without type tag.
const common::FileSlice& empty_term_dict_file();

// Walks the terms of a stream builder in increasing byte order.
template <fst::Automaton A>
class TermStreamer {
 public:
  // True when positioned on the next term; then key(), term_ord() and value()
  // describe it. Damaged FST nodes or term infos throw I/O errors.
  bool advance() {
    std::optional<fst::StreamItem> item;
    try {
      item = stream_.next();
    } catch (const fst::Error& error) {
      throw fst_read_error(error);
    }
    if (!item) return false;
    current_key_.assign(item->key.begin(), item->key.end());
    term_ord_ = item->value;
    current_value_ = fst_map_.term_info_from_ord(term_ord_);
    return true;
  }

  std::span<const std::uint8_t> key() const { return current_key_; }
  std::uint64_t term_ord() const { return term_ord_; }
  const TermInfo& value() const { return current_value_; }

 private:
  friend class TermStreamerBuilder<A>;
  friend class TermMerger;

  TermStreamer(TermDictionary dict, fst::Stream<A> stream) : fst_map_(std::move(dict)), stream_(std::move(stream)) {
    current_key_.reserve(100);
  }

  TermDictionary fst_map_;
  fst::Stream<A> stream_;
  std::uint64_t term_ord_ = 0;         // 0 before the first advance
  std::vector<std::uint8_t> current_key_;
  TermInfo current_value_;
};

template <fst::Automaton A>
class TermStreamerBuilder {
 public:
  TermStreamerBuilder(TermDictionary dict, const A& aut)
      : fst_map_(std::move(dict)), stream_builder_(fst_map_.fst_map().search(aut)) {}
  TermStreamerBuilder(TermDictionary dict, const A&& aut) = delete;  // would dangle

  // Each bound copies its key and replaces the earlier bound on its side.
  TermStreamerBuilder& ge(std::span<const std::uint8_t> key) {
    stream_builder_.ge(key);
    return *this;
  }
  TermStreamerBuilder& gt(std::span<const std::uint8_t> key) {
    stream_builder_.gt(key);
    return *this;
  }
  TermStreamerBuilder& le(std::span<const std::uint8_t> key) {
    stream_builder_.le(key);
    return *this;
  }
  TermStreamerBuilder& lt(std::span<const std::uint8_t> key) {
    stream_builder_.lt(key);
    return *this;
  }

  TermStreamer<A> into_stream() const {
    try {
      return TermStreamer<A>(fst_map_, stream_builder_.into_stream());
    } catch (const fst::Error& error) {
      throw fst_read_error(error);
    }
  }

 private:
  TermDictionary fst_map_;  // shares the FST that the stream builder points to
  fst::StreamBuilder<A> stream_builder_;
};

inline TermStreamerBuilder<fst::AlwaysMatch> TermDictionary::range() const {
  static const fst::AlwaysMatch always;
  return TermStreamerBuilder<fst::AlwaysMatch>(*this, always);
}

inline TermStreamer<fst::AlwaysMatch> TermDictionary::stream() const { return range().into_stream(); }

template <fst::Automaton A>
TermStreamerBuilder<A> TermDictionary::search(const A& aut) const {
  return TermStreamerBuilder<A>(*this, aut);
}

class TermDictionaryBuilder {
 public:
  // Writes the FST header to `writer` at once; `writer` must outlive the
  // builder. Errors of the writer pass through.
  explicit TermDictionaryBuilder(common::Write* writer);

  // Adds the next term, which must be greater than the previous one (else an
  // I/O error of kind other carrying the FST error's text), with the next
  // ordinal.
  void insert_key(std::span<const std::uint8_t> key);
  // The TermInfo of the term added last (see TermInfoStoreWriter).
  void insert_value(const TermInfo& term_info) { term_info_store_writer_.write_term_info(term_info); }
  void insert(std::span<const std::uint8_t> key, const TermInfo& term_info) {
    insert_key(key);
    insert_value(term_info);
  }

  // Writes the rest of the section and the type tag; the builder is spent.
  void finish();
  // The same without the type tag.
  void finish_fst();

 private:
  common::Write* writer_;
  fst::MapBuilder fst_builder_;
  TermInfoStoreWriter term_info_store_writer_;
  std::uint64_t term_ord_ = 0;  // ordinal of the next term
};

// Walks the dictionaries of several segments together in key order, each key
// once with the segments that hold it.
class TermMerger {
 public:
  // One stream per segment, in segment order. Reads the first key of each;
  // damaged FST nodes throw I/O errors here and in advance().
  explicit TermMerger(std::vector<TermStreamer<fst::AlwaysMatch>> streams);

  // False once every stream is exhausted.
  bool advance();
  std::span<const std::uint8_t> key() const { return current_key_; }
  // (segment index, term ordinal) of the current key, by increasing segment.
  std::span<const std::pair<std::size_t, std::uint64_t>> current_segment_and_term_ordinals() const {
    return current_segment_and_term_ordinals_;
  }
  // (segment index, TermInfo) of the current key, by increasing segment;
  // `out` is replaced.
  void current_segment_ords_and_term_infos(std::vector<std::pair<std::size_t, TermInfo>>* out) const;

 private:
  std::vector<TermDictionary> dictionaries_;
  fst::Union union_;
  std::vector<std::uint8_t> current_key_;
  std::vector<std::pair<std::size_t, std::uint64_t>> current_segment_and_term_ordinals_;
};

}  // namespace scrivel::termdict
