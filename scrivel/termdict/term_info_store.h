// The term-info store: the TermInfo of every term ordinal, in blocks of 256
// consecutive ordinals, any of them decoded in constant time.
//
//   u64 block-meta length | u64 number of terms | 39-byte block metas |
//   term-info bits
//
// Block meta (little-endian): u64 offset of the block's bits within the
// term-info bits; the block's first term whole (u32 doc_freq, u64 postings
// start, u32 postings length, u64 positions start, u32 positions length); u8
// doc_freq width, u8 postings width, u8 positions width.
//
// Bits of a block of n terms, least significant bit first: for terms 2 .. n
// the postings start and the positions start (relative to the first term's)
// and the doc_freq; then the last term's postings end and positions end
// (relative). A term's ranges end where the next term's begin, so every term
// of a block must start where its predecessor ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "scrivel/common/file_slice.h"
#include "scrivel/termdict/term_info.h"

namespace scrivel::termdict {

inline constexpr std::size_t BLOCK_LEN = 256;
inline constexpr std::size_t TERM_INFO_BLOCK_META_NUM_BYTES = 39;

struct TermInfoBlockMeta {
  std::uint64_t offset = 0;  // of the block's bits within the term-info bits
  TermInfo ref_term_info;
  std::uint8_t doc_freq_nbits = 0;
  std::uint8_t postings_offset_nbits = 0;
  std::uint8_t positions_offset_nbits = 0;

  unsigned num_bits() const {
    return unsigned{doc_freq_nbits} + postings_offset_nbits + positions_offset_nbits;
  }
  void serialize(std::vector<std::uint8_t>* out) const;
  // A width above 56 is damage: an I/O error of kind invalid data.
  static TermInfoBlockMeta deserialize(std::span<const std::uint8_t, TERM_INFO_BLOCK_META_NUM_BYTES> bytes);
  // The term at `inner` (1 .. 255) of the block whose bits start `data`.
  TermInfo deserialize_term_info(std::span<const std::uint8_t> data, std::size_t inner) const;
};

class TermInfoStore {
 public:
  // Reads the metas and the bits whole. Throws an I/O error of kind invalid
  // data when the store is shorter than its header, its metas or the metas
  // its number of terms needs.
  static TermInfoStore open(const common::FileSlice& slice);

  std::uint64_t num_terms() const { return num_terms_; }
  // Throws an I/O error of kind invalid data for an ordinal at or past the
  // number of terms, or a damaged block.
  TermInfo get(std::uint64_t ordinal) const;

 private:
  std::uint64_t num_terms_ = 0;
  common::SharedBytes block_meta_bytes_;
  common::SharedBytes term_info_bytes_;
};

class TermInfoStoreWriter {
 public:
  TermInfoStoreWriter() { term_infos_.reserve(BLOCK_LEN); }

  // Throws an I/O error of kind invalid input for terms the format cannot
  // hold (a block span of more than 56 bits, a first term's range longer than
  // 32 bits); panics for a range that ends before it starts or a term that
  // does not start where its predecessor in the block ended.
  void write_term_info(const TermInfo& term_info);
  void flush_block();
  // Appends the store; returns the number of bytes appended.
  std::uint64_t serialize(std::vector<std::uint8_t>* out);

 private:
  std::vector<std::uint8_t> buffer_block_metas_;
  std::vector<std::uint8_t> buffer_term_infos_;
  std::vector<TermInfo> term_infos_;  // the block being filled
  std::uint64_t num_terms_ = 0;
};

}  // namespace scrivel::termdict
