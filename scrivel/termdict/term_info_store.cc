/*
 * Bit-packs document frequencies and byte ranges by term ordinal and reads them back at random.
 * Writing collects up to 256 terms, turns them into one fixed-size meta and one run of bits in two
 * separate buffers, and joins the buffers behind a header in serialize. Reading goes the other
 * way: get divides the ordinal to find the meta, which yields the first term, the bit widths and
 * the place of the remaining bits. Both directions rest on contiguous ranges, because a later
 * term's end is stored only as the start of what follows it.
 */
#include "scrivel/termdict/term_info_store.h"

#include <algorithm>
#include <string>

#include "scrivel/bitpacker/bitpacker.h"
#include "scrivel/common/io_error.h"
#include "scrivel/common/panic.h"
#include "scrivel/sstable/block_addr_store.h"
#include "src/base/endian.h"

namespace scrivel::termdict {

using ruvonex::base::append_le;
using ruvonex::base::load_le;
using sstable::extract_bits;

namespace {

// A value of at most 56 bits touches at most 8 bytes whatever bit it starts on (7 + 56 = 63), so a
// 64-bit word can hold it.
constexpr unsigned MAX_WIDTH = 56;

common::IoError store_damaged(const std::string& what) {
  return common::IoError(common::IoErrorKind::InvalidData, "term info store corrupted: " + what);
}

common::IoError unstorable(const std::string& what) {
  return common::IoError(common::IoErrorKind::InvalidInput, "term info cannot be stored: " + what);
}

// Gives 0 for an inverted range, where a plain subtraction would wrap to a huge length.
std::uint64_t length_of(const common::ByteRange& r) { return r.end > r.start ? r.end - r.start : 0; }

}  // namespace

// Field order and sizes must match deserialize, which reads at fixed positions: 8 + 4 + 8 + 4 + 8
// + 4 + 3 = 39 bytes.
void TermInfoBlockMeta::serialize(std::vector<std::uint8_t>* out) const {
  append_le(out, offset);
  append_le(out, ref_term_info.doc_freq);
  append_le(out, ref_term_info.postings_range.start);
  append_le(out, static_cast<std::uint32_t>(length_of(ref_term_info.postings_range)));
  append_le(out, ref_term_info.positions_range.start);
  append_le(out, static_cast<std::uint32_t>(length_of(ref_term_info.positions_range)));
  out->push_back(doc_freq_nbits);
  out->push_back(postings_offset_nbits);
  out->push_back(positions_offset_nbits);
}

TermInfoBlockMeta TermInfoBlockMeta::deserialize(std::span<const std::uint8_t, TERM_INFO_BLOCK_META_NUM_BYTES> bytes) {
  TermInfoBlockMeta meta;
  const std::uint8_t* p = bytes.data();
  meta.offset = load_le<std::uint64_t>(p);
  meta.ref_term_info.doc_freq = load_le<std::uint32_t>(p + 8);
  const std::uint64_t postings_start = load_le<std::uint64_t>(p + 12);
  meta.ref_term_info.postings_range = {postings_start, postings_start + load_le<std::uint32_t>(p + 20)};
  const std::uint64_t positions_start = load_le<std::uint64_t>(p + 24);
  meta.ref_term_info.positions_range = {positions_start, positions_start + load_le<std::uint32_t>(p + 32)};
  meta.doc_freq_nbits = p[36];
  meta.postings_offset_nbits = p[37];
  meta.positions_offset_nbits = p[38];
  if (std::max({meta.doc_freq_nbits, meta.postings_offset_nbits, meta.positions_offset_nbits}) > MAX_WIDTH) {
    throw store_damaged("bit width above 56");
  }
  return meta;
}

TermInfo TermInfoBlockMeta::deserialize_term_info(std::span<const std::uint8_t> data, std::size_t inner) const {
  // The first term sits in the meta, so record 0 belongs to inner 1. With widths 12, 10 and 9 a
  // record has 31 bits: inner 2 starts at bit 31, its positions at 43 and its doc_freq at 53.
  const std::uint64_t base = std::uint64_t{inner - 1} * num_bits();
  const std::uint64_t postings_ref = ref_term_info.postings_range.start;
  const std::uint64_t positions_ref = ref_term_info.positions_range.start;
  const std::uint64_t positions_at = base + postings_offset_nbits;
  TermInfo info;
  // The end is read one record further on, where the next term's start lies. For the last term
  // that place holds the end marker, which has the same two offset fields in the same order, so it
  // needs no special case.
  info.postings_range = {postings_ref + extract_bits(data, base, postings_offset_nbits),
                         postings_ref + extract_bits(data, base + num_bits(), postings_offset_nbits)};
  info.positions_range = {positions_ref + extract_bits(data, positions_at, positions_offset_nbits),
                          positions_ref + extract_bits(data, positions_at + num_bits(), positions_offset_nbits)};
  info.doc_freq = static_cast<std::uint32_t>(extract_bits(data, positions_at + positions_offset_nbits, doc_freq_nbits));
  return info;
}

TermInfoStore TermInfoStore::open(const common::FileSlice& slice) {
  if (slice.len() < 16) throw store_damaged("shorter than its header");
  const auto [header_slice, rest] = slice.split(16);
  const common::SharedBytes header = header_slice.read_bytes();
  const std::uint64_t block_meta_len = load_le<std::uint64_t>(header.data());
  TermInfoStore store;
  store.num_terms_ = load_le<std::uint64_t>(header.data() + 8);
  if (block_meta_len > rest.len()) throw store_damaged("block metas longer than the store");
  // Rounds up by the remainder, since adding 255 first could overflow for a huge count. The
  // product below cannot overflow: at most 2^56 blocks of 39 bytes.
  const std::uint64_t blocks = store.num_terms_ / BLOCK_LEN + (store.num_terms_ % BLOCK_LEN != 0);
  if (blocks * TERM_INFO_BLOCK_META_NUM_BYTES > block_meta_len) throw store_damaged("fewer block metas than terms need");
  const auto [metas, bits] = rest.split(block_meta_len);
  store.block_meta_bytes_ = metas.read_bytes();
  store.term_info_bytes_ = bits.read_bytes();
  return store;
}

TermInfo TermInfoStore::get(std::uint64_t ordinal) const {
  if (ordinal >= num_terms_) throw store_damaged("term ordinal " + std::to_string(ordinal) + " out of range");
  const std::uint64_t block = ordinal / BLOCK_LEN;
  const std::size_t inner = static_cast<std::size_t>(ordinal % BLOCK_LEN);
  // Stays in range because open has checked that the metas cover every block that num_terms_
  // needs.
  const auto meta = TermInfoBlockMeta::deserialize(block_meta_bytes_.as_slice()
                                                       .subspan(block * TERM_INFO_BLOCK_META_NUM_BYTES)
                                                       .first<TERM_INFO_BLOCK_META_NUM_BYTES>());
  if (inner == 0) return meta.ref_term_info;
  // An offset equal to the length passes and gives an empty span; a greater one would make subspan
  // undefined.
  if (meta.offset > term_info_bytes_.len()) throw store_damaged("block starts past the term info bits");
  return meta.deserialize_term_info(term_info_bytes_.as_slice().subspan(meta.offset), inner);
}

void TermInfoStoreWriter::write_term_info(const TermInfo& term_info) {
  if (term_info.postings_range.end < term_info.postings_range.start ||
      term_info.positions_range.end < term_info.positions_range.start) {
    common::panic("term info range ends before it starts");
  }
  // Only neighbours within a block are compared. After a flush the list is empty, so a new block
  // may start anywhere: its meta carries absolute starts.
  if (!term_infos_.empty()) {
    const TermInfo& previous = term_infos_.back();
    if (term_info.postings_range.start != previous.postings_range.end ||
        term_info.positions_range.start != previous.positions_range.end) {
      common::panic("term info ranges must follow each other");
    }
  }
  ++num_terms_;
  term_infos_.push_back(term_info);
  if (term_infos_.size() == BLOCK_LEN) flush_block();
}

// Only the last block may hold fewer than 256 terms, because get finds a block by dividing the
// ordinal by 256.
void TermInfoStoreWriter::flush_block() {
  if (term_infos_.empty()) return;
  const TermInfo& ref = term_infos_.front();
  const TermInfo& last = term_infos_.back();
  if (length_of(ref.postings_range) > 0xFFFFFFFF || length_of(ref.positions_range) > 0xFFFFFFFF) {
    throw unstorable("a range longer than 4 GiB");
  }
  // As the ranges are contiguous, the distance from the first start to the last end is the largest
  // relative offset, and its width fits all the others. 256 terms of 10 bytes span 2560, hence 12
  // bits.
  const std::uint64_t postings_span = last.postings_range.end - ref.postings_range.start;
  const std::uint64_t positions_span = last.positions_range.end - ref.positions_range.start;
  std::uint32_t max_doc_freq = 0;
  for (std::size_t k = 1; k < term_infos_.size(); ++k) max_doc_freq = std::max(max_doc_freq, term_infos_[k].doc_freq);

  TermInfoBlockMeta meta;
  // Taken before packing, so it is the byte where this block's bits will begin.
  meta.offset = buffer_term_infos_.size();
  meta.ref_term_info = ref;
  meta.doc_freq_nbits = bitpacker::compute_num_bits(max_doc_freq);
  meta.postings_offset_nbits = bitpacker::compute_num_bits(postings_span);
  meta.positions_offset_nbits = bitpacker::compute_num_bits(positions_span);
  // A span that ends before its start wraps around and lands here too.
  if (meta.postings_offset_nbits > MAX_WIDTH || meta.positions_offset_nbits > MAX_WIDTH) {
    throw unstorable("a block spans more than 2^56 bytes");
  }
  // Comes after the width checks, so a refused block leaves nothing in either buffer.
  meta.serialize(&buffer_block_metas_);

  bitpacker::BitPacker packer;
  for (std::size_t k = 1; k < term_infos_.size(); ++k) {
    const TermInfo& t = term_infos_[k];
    packer.write(t.postings_range.start - ref.postings_range.start, meta.postings_offset_nbits, buffer_term_infos_);
    packer.write(t.positions_range.start - ref.positions_range.start, meta.positions_offset_nbits, buffer_term_infos_);
    packer.write(t.doc_freq, meta.doc_freq_nbits, buffer_term_infos_);
  }
  packer.write(postings_span, meta.postings_offset_nbits, buffer_term_infos_);
  packer.write(positions_span, meta.positions_offset_nbits, buffer_term_infos_);
  packer.close(buffer_term_infos_);
  term_infos_.clear();
}

std::uint64_t TermInfoStoreWriter::serialize(std::vector<std::uint8_t>* out) {
  // The open block must be packed first, or the lengths written next would leave it out.
  flush_block();
  const std::size_t before = out->size();
  append_le(out, static_cast<std::uint64_t>(buffer_block_metas_.size()));
  append_le(out, num_terms_);
  out->insert(out->end(), buffer_block_metas_.begin(), buffer_block_metas_.end());
  out->insert(out->end(), buffer_term_infos_.begin(), buffer_term_infos_.end());
  return out->size() - before;
}

}  // namespace scrivel::termdict
