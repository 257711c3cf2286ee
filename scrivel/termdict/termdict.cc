/*
 * Joins an FST from term bytes to ordinals with the term-info store, and merges several such
 * dictionaries. The builder streams the FST to its writer while term infos gather in memory, then
 * appends the store and footer. Opening therefore works from the end: type tag, footer, store
 * length, and what is left in front is the FST. A lookup goes from key to ordinal to TermInfo,
 * while the merger walks ordinals and fetches term infos only on request. FST exceptions are
 * turned into I/O errors at each call that can raise them, with different kinds for reading and
 * writing.
 */
#include "scrivel/termdict/termdict.h"

#include <algorithm>

#include "src/base/endian.h"

namespace scrivel::termdict {

using ruvonex::base::append_le;
using ruvonex::base::load_le;

namespace {

constexpr std::size_t FOOTER_LEN = 12;  // u64 store length, u32 version
constexpr std::uint32_t FST_DICT_VERSION = 1;

common::IoError damaged(const std::string& what) {
  return common::IoError(common::IoErrorKind::InvalidData, "term dictionary corrupted: " + what);
}

// Kind other rather than invalid data: a failure while building, such as a key out of order, says
// nothing about stored bytes.
common::IoError fst_write_error(const fst::Error& error) {
  return common::IoError(common::IoErrorKind::Other, error.what());
}

}  // namespace

std::string debug_text(DictionaryType type) { return type == DictionaryType::Fst ? "Fst" : "SSTable"; }

common::IoError fst_read_error(const fst::Error& error) { return damaged(error.what()); }

TermDictionary TermDictionary::open(const common::FileSlice& slice) {
  if (slice.len() < 4) throw damaged("shorter than its type");
  const auto [rest, tag_slice] = slice.split_from_end(4);
  const std::uint32_t tag = load_le<std::uint32_t>(tag_slice.read_bytes().data());
  // Type 2 is a known format that this code does not read, so it gets a message of its own instead
  // of a bare number.
  if (tag == static_cast<std::uint32_t>(DictionaryType::SSTable)) {
    throw common::IoError(common::IoErrorKind::Other, "Unsupported dictionary type, compiled scrivel with " +
                                                          debug_text(DictionaryType::Fst) + ", but got " +
                                                          debug_text(DictionaryType::SSTable));
  }
  if (tag != static_cast<std::uint32_t>(DictionaryType::Fst)) {
    throw common::IoError(common::IoErrorKind::Other, "Unsupported dictionary type, found " + std::to_string(tag));
  }
  return open_fst(rest);
}

TermDictionary TermDictionary::open_fst(const common::FileSlice& slice) {
  if (slice.len() < FOOTER_LEN) throw damaged("shorter than its footer");
  const auto [rest, footer_slice] = slice.split_from_end(FOOTER_LEN);
  const common::SharedBytes footer = footer_slice.read_bytes();
  const std::uint64_t store_len = load_le<std::uint64_t>(footer.data());
  const std::uint32_t version = load_le<std::uint32_t>(footer.data() + 8);
  if (version != FST_DICT_VERSION) {
    throw common::IoError(common::IoErrorKind::Other, "Unsupported fst version, expected " +
                                                          std::to_string(FST_DICT_VERSION) + ", found " +
                                                          std::to_string(version));
  }
  // Must precede the split below, where the unsigned subtraction would wrap for a store length
  // greater than what is left.
  if (store_len > rest.len()) throw damaged("term info store longer than the section");
  const auto [fst_slice, store_slice] = rest.split(rest.len() - store_len);
  std::shared_ptr<const fst::Map> fst_index;
  try {
    // Held by shared pointer, so copies of the dictionary in streams and mergers use the same map
    // and keep it alive.
    fst_index = std::make_shared<const fst::Map>(fst_slice.read_bytes());
  } catch (const fst::Error& error) {
    throw common::IoError(common::IoErrorKind::InvalidData, "Fst data is corrupted: " + error.debug());
  }
  TermInfoStore store = TermInfoStore::open(store_slice);
  // Every FST output is an ordinal of the store.
  if (fst_index->len() != store.num_terms()) throw damaged("FST and term info store disagree on the number of terms");
  return TermDictionary(std::move(fst_index), std::move(store));
}

// Built by the ordinary builder on first use, so it follows the same format as any other section.
// Initialization of the local static is thread-safe, and later calls return the same slice.
const common::FileSlice& empty_term_dict_file() {
  static const common::FileSlice file = [] {
    std::vector<std::uint8_t> bytes;
    common::VecWriter writer(&bytes);
    TermDictionaryBuilder(&writer).finish_fst();
    return common::FileSlice::from_vec(std::move(bytes));
  }();
  return file;
}

// Uses open_fst, not open, because the shared section was written by finish_fst and has no type
// tag.
TermDictionary TermDictionary::empty() { return open_fst(empty_term_dict_file()); }

std::optional<std::uint64_t> TermDictionary::term_ord(std::span<const std::uint8_t> key) const {
  try {
    return fst_index_->get(key);
  } catch (const fst::Error& error) {
    throw fst_read_error(error);
  }
}

std::optional<TermInfo> TermDictionary::get(std::span<const std::uint8_t> key) const {
  const auto ordinal = term_ord(key);
  // An absent key ends here without touching the store; ordinal 0 is a valid result and differs
  // from no result.
  if (!ordinal) return std::nullopt;
  return term_info_from_ord(*ordinal);
}

namespace {

// A separate function so that the constructor's initializer list can use it and still translate
// FST errors. Other exceptions, such as those of the writer, pass through.
fst::MapBuilder create_fst_builder(common::Write* writer) {
  try {
    return fst::MapBuilder(writer);
  } catch (const fst::Error& error) {
    throw fst_write_error(error);
  }
}

}  // namespace

TermDictionaryBuilder::TermDictionaryBuilder(common::Write* writer)
    : writer_(writer), fst_builder_(create_fst_builder(writer)) {}

void TermDictionaryBuilder::insert_key(std::span<const std::uint8_t> key) {
  try {
    fst_builder_.insert(key, term_ord_);
  } catch (const fst::Error& error) {
    throw fst_write_error(error);
  }
  // Advances only after a successful insert, so a refused key uses up no ordinal and the ordinals
  // stay dense. Each key needs one insert_value in the same order, or open_fst will find the two
  // counts unequal.
  ++term_ord_;
}

void TermDictionaryBuilder::finish_fst() {
  try {
    // The FST must be complete before the tail is written, since both go to the same writer and
    // the reader expects the FST first.
    fst_builder_.into_inner();
  } catch (const fst::Error& error) {
    throw fst_write_error(error);
  }
  std::vector<std::uint8_t> tail;
  // The length covers the store alone, not the 12 footer bytes after it: a dictionary without
  // terms has a store of 16 bytes, just its header.
  const std::uint64_t store_len = term_info_store_writer_.serialize(&tail);
  append_le(&tail, store_len);
  append_le(&tail, FST_DICT_VERSION);
  writer_->write_all(tail);
}

void TermDictionaryBuilder::finish() {
  finish_fst();
  std::vector<std::uint8_t> tag;
  append_le(&tag, static_cast<std::uint32_t>(DictionaryType::Fst));
  writer_->write_all(tag);
}

// dictionaries_ is declared before union_, so it already exists when this initializer fills it;
// swapping the members would break that. Dictionaries and streams are added in the same order,
// which makes the stream index of the union usable as an index into dictionaries_.
TermMerger::TermMerger(std::vector<TermStreamer<fst::AlwaysMatch>> streams)
    : union_([&] {
        fst::OpBuilder op;
        for (auto& stream : streams) {
          dictionaries_.push_back(stream.fst_map_);
          op.push(std::move(stream.stream_));
        }
        try {
          return op.union_();  // reads the first key of every stream
        } catch (const fst::Error& error) {
          throw fst_read_error(error);
        }
      }()) {}

bool TermMerger::advance() {
  std::optional<fst::UnionItem> item;
  try {
    item = union_.next();
  } catch (const fst::Error& error) {
    throw fst_read_error(error);
  }
  // At the end the last key and its ordinals stay in place; callers must go by the return value.
  if (!item) return false;
  current_key_.assign(item->key.begin(), item->key.end());
  current_segment_and_term_ordinals_.clear();
  for (const fst::IndexedValue& v : item->values) current_segment_and_term_ordinals_.emplace_back(v.index, v.value);
  if (current_segment_and_term_ordinals_.size() >= 2) {
    // Puts the holders of the key in segment order: (2, 7), (0, 4) becomes (0, 4), (2, 7). A
    // single entry needs no sorting.
    std::stable_sort(current_segment_and_term_ordinals_.begin(), current_segment_and_term_ordinals_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return true;
}

void TermMerger::current_segment_ords_and_term_infos(std::vector<std::pair<std::size_t, TermInfo>>* out) const {
  out->clear();
  for (const auto& [segment, ordinal] : current_segment_and_term_ordinals_) {
    // The ordinal counts within its own segment, so it must be looked up in that segment's
    // dictionary; the same term usually has different ordinals elsewhere.
    out->emplace_back(segment, dictionaries_[segment].term_info_from_ord(ordinal));
  }
}

}  // namespace scrivel::termdict
