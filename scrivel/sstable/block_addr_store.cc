/*
 * Packs block addresses as small corrections to straight lines, one pair of lines per group. The
 * writer gathers a group, fits the lines, and appends a meta and the packed corrections to two
 * buffers that serialize() joins. The reader checks the metas in open(); get() then goes from
 * block number to group to bits, and locate_with_ord() searches the groups first, then the blocks
 * of one group.
 */
#include "scrivel/sstable/block_addr_store.h"

#include <algorithm>
#include <cstring>

#include "scrivel/bitpacker/bitpacker.h"
#include "scrivel/common/io_error.h"
#include "src/base/endian.h"

namespace scrivel::sstable {

using ruvonex::base::append_le;
using ruvonex::base::load_le;

namespace {

// extract_bits loads 64 bits and shifts out up to 7 of them, which leaves at least 57, so a 56-bit
// value arrives whole.
constexpr unsigned MAX_WIDTH = 56;

common::IoError damaged(const char* what) { return common::IoError(common::IoErrorKind::InvalidData, what); }

}  // namespace

// For p = 13 and w = 5 this loads from byte 1, shifts by 5 and masks with 31, giving bits 13 to
// 17. The bounds test keeps the size difference from wrapping when p lies past the end.
std::uint64_t extract_bits(std::span<const std::uint8_t> data, std::uint64_t p, unsigned w) {
  if (w == 0) return 0;
  const std::uint64_t byte = p / 8;
  std::uint8_t word[8] = {};
  if (byte < data.size()) {
    std::memcpy(word, data.data() + byte, std::min<std::uint64_t>(8, data.size() - byte));
  }
  return (load_le<std::uint64_t>(word) >> (p % 8)) & ((std::uint64_t{1} << w) - 1);
}

// Joins the points with the smallest and largest v / i into one rounded slope; i must not be 0.
// For (1,10), (2,24), (3,30) these are (3,30) and (2,24), so the slope is (54 + 2) / 5 = 11. The
// misses -1, 2 and -3 get width 3 and, shifted by 4, are stored as 3, 6 and 1.
std::pair<std::uint32_t, unsigned> find_best_slope(std::span<const std::pair<std::uint64_t, std::uint64_t>> points) {
  std::pair<std::uint64_t, std::uint64_t> low{1, 0};
  std::pair<std::uint64_t, std::uint64_t> high{1, 0};
  std::uint32_t min_ratio = 0xFFFFFFFF;
  std::uint32_t max_ratio = 0;
  for (const auto& point : points) {
    const auto ratio = static_cast<std::uint32_t>(point.second / point.first);
    if (ratio <= min_ratio) {
      min_ratio = ratio;
      low = point;
    }
    if (ratio >= max_ratio) {
      max_ratio = ratio;
      high = point;
    }
  }
  std::uint32_t slope = 0;
  if (!points.empty()) {
    const std::uint64_t d = low.first + high.first;
    slope = static_cast<std::uint32_t>((low.second + high.second + d / 2) / d);
  }
  std::uint64_t deviation = 0;
  for (const auto& [i, v] : points) {
    // The unsigned subtraction wraps when v is below the line; read as signed, it is the negative
    // miss. Negating it as unsigned avoids overflow at the smallest int64.
    const auto diff = static_cast<std::int64_t>(v - std::uint64_t{slope} * i);
    deviation = std::max(deviation, diff < 0 ? 0 - static_cast<std::uint64_t>(diff) : static_cast<std::uint64_t>(diff));
  }
  return {slope, bitpacker::compute_num_bits(deviation) + 1};
}

// deserialize reads by fixed position, so this order is the format. The ordinal width (byte 32)
// precedes the range width (byte 33), unlike the slopes. The shifts are left out because they
// follow from the widths.
void BlockAddrBlockMetadata::serialize(std::vector<std::uint8_t>* out) const {
  append_le(out, offset);
  append_le(out, ref_block_addr.byte_range_start);
  append_le(out, ref_block_addr.first_ordinal);
  append_le(out, range_start_slope);
  append_le(out, first_ordinal_slope);
  append_le(out, first_ordinal_nbits);
  append_le(out, range_start_nbits);
  append_le(out, block_len);
}

BlockAddrBlockMetadata BlockAddrBlockMetadata::deserialize(std::span<const std::uint8_t, BLOCK_META_NUM_BYTES> bytes) {
  BlockAddrBlockMetadata meta;
  meta.offset = load_le<std::uint64_t>(bytes.data());
  meta.ref_block_addr.byte_range_start = load_le<std::uint64_t>(bytes.data() + 8);
  meta.ref_block_addr.first_ordinal = load_le<std::uint64_t>(bytes.data() + 16);
  meta.range_start_slope = load_le<std::uint32_t>(bytes.data() + 24);
  meta.first_ordinal_slope = load_le<std::uint32_t>(bytes.data() + 28);
  meta.first_ordinal_nbits = bytes[32];
  meta.range_start_nbits = bytes[33];
  meta.block_len = load_le<std::uint16_t>(bytes.data() + 34);
  // A width of 0 would turn the shifts below into 1 << -1, which is undefined.
  if (meta.first_ordinal_nbits == 0 || meta.first_ordinal_nbits > MAX_WIDTH || meta.range_start_nbits == 0 ||
      meta.range_start_nbits > MAX_WIDTH) {
    throw damaged("block address width out of range");
  }
  if (meta.block_len >= BLOCKS_PER_GROUP) throw damaged("block address group holds more than 128 blocks");
  meta.range_shift = std::uint64_t{1} << (meta.range_start_nbits - 1);
  meta.ordinal_shift = std::uint64_t{1} << (meta.first_ordinal_nbits - 1);
  return meta;
}

std::optional<BlockAddr> BlockAddrBlockMetadata::deserialize_block_addr(std::span<const std::uint8_t> bits,
                                                                        std::size_t k) const {
  const std::uint64_t ref_start = ref_block_addr.byte_range_start;
  // Block 0 is the reference, so only its end is unpacked: the first packed value, which is block
  // 1's start or, for a lone block, the group's end.
  if (k == 0) {
    const std::uint64_t end = ref_start + range_start_slope + extract_bits(bits, 0, range_start_nbits) - range_shift;
    return BlockAddr{ref_block_addr.first_ordinal, ByteRange{ref_start, end}};
  }
  if (k > block_len) return std::nullopt;
  // The end of block k is the last value read, so this test covers its start and ordinal too. With
  // widths 3 and 2 and k = 2, 2 * 5 + 3 = 13 bits are needed, or 2 bytes, and the block's own
  // entry starts at bit 5.
  const std::uint64_t bits_needed = std::uint64_t{k} * num_bits() + range_start_nbits;
  if ((bits_needed + 7) / 8 > bits.size()) return std::nullopt;
  const std::uint64_t base = std::uint64_t{k - 1} * num_bits();
  const std::uint64_t start =
      ref_start + std::uint64_t{range_start_slope} * k + extract_bits(bits, base, range_start_nbits) - range_shift;
  const std::uint64_t ordinal = ref_block_addr.first_ordinal + std::uint64_t{first_ordinal_slope} * k +
                                extract_bits(bits, base + range_start_nbits, first_ordinal_nbits) - ordinal_shift;
  // The end is stored as the start of k + 1, hence the slope times k + 1. For the last block it is
  // the extra value written after the packing loop.
  const std::uint64_t end = ref_start + std::uint64_t{range_start_slope} * (k + 1) +
                            extract_bits(bits, std::uint64_t{k} * num_bits(), range_start_nbits) - range_shift;
  return BlockAddr{ordinal, ByteRange{start, end}};
}

// Unpacks only the ordinals it probes. With relative ordinals 0, 10, 24, 30 and target 25 it
// probes 24 and 30, stops at lo = 3 and returns 2. When block 1 already starts above the target,
// the result is block 0.
std::size_t BlockAddrBlockMetadata::bisect_for_ord(std::span<const std::uint8_t> bits, std::uint64_t ordinal) const {
  const std::uint64_t target = ordinal - ref_block_addr.first_ordinal;
  // Blocks 1 .. block_len by their ordinal relative to the reference.
  std::size_t lo = 1;
  std::size_t hi = std::size_t{block_len} + 1;
  while (lo < hi) {
    const std::size_t k = lo + (hi - lo) / 2;
    const std::uint64_t relative =
        std::uint64_t{first_ordinal_slope} * k +
        extract_bits(bits, std::uint64_t{k - 1} * num_bits() + range_start_nbits, first_ordinal_nbits) -
        ordinal_shift;
    if (relative == target) return k;
    if (relative < target) {
      lo = k + 1;
    } else {
      hi = k;
    }
  }
  return lo - 1;
}

void BlockAddrStoreWriter::write_block_meta(const BlockAddr& addr) {
  block_addrs_.push_back(addr);
  if (block_addrs_.size() == BLOCKS_PER_GROUP) flush_block();
}

// get() divides the block number by 128, so only the last group may be shorter; flushing earlier
// would shift the numbers of later blocks. The empty check keeps serialize() from adding an empty
// group after a full one.
void BlockAddrStoreWriter::flush_block() {
  if (block_addrs_.empty()) return;
  const std::size_t n = block_addrs_.size();
  const std::uint64_t ref_start = block_addrs_[0].byte_range.start;
  const std::uint64_t ref_ordinal = block_addrs_[0].first_ordinal;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> range_points;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ordinal_points;
  for (std::size_t i = 1; i < n; ++i) {
    range_points.emplace_back(i, block_addrs_[i].byte_range.start - ref_start);
    ordinal_points.emplace_back(i, block_addrs_[i].first_ordinal - ref_ordinal);
  }
  // The last block has no successor to mark its end, so the end joins the fit as point n.
  range_points.emplace_back(n, block_addrs_[n - 1].byte_range.end - ref_start);

  BlockAddrBlockMetadata meta;
  const auto [range_slope, range_nbits] = find_best_slope(range_points);
  const auto [ordinal_slope, ordinal_nbits] = find_best_slope(ordinal_points);
  // The reader takes at most 56 bits per residual; offsets and ordinals that
  // far apart cannot be stored.
  if (range_nbits > MAX_WIDTH || ordinal_nbits > MAX_WIDTH) {
    throw common::IoError(common::IoErrorKind::InvalidInput, "block addresses too far apart for the block index");
  }
  meta.offset = buffer_addrs_.size();
  meta.ref_block_addr = BlockStartAddr{ref_ordinal, ref_start};
  meta.range_start_slope = range_slope;
  meta.first_ordinal_slope = ordinal_slope;
  meta.range_start_nbits = static_cast<std::uint8_t>(range_nbits);
  meta.first_ordinal_nbits = static_cast<std::uint8_t>(ordinal_nbits);
  meta.block_len = static_cast<std::uint16_t>(n - 1);
  meta.range_shift = std::uint64_t{1} << (range_nbits - 1);
  meta.ordinal_shift = std::uint64_t{1} << (ordinal_nbits - 1);
  meta.serialize(&buffer_block_metas_);

  bitpacker::BitPacker packer;
  // Start, then ordinal, is the order the reader's bit positions assume. A negative miss wraps and
  // the shift brings it back, as in 30 - 33 + 4 = 1.
  for (std::size_t i = 1; i < n; ++i) {
    packer.write(range_points[i - 1].second - std::uint64_t{range_slope} * i + meta.range_shift, range_nbits,
                 buffer_addrs_);
    packer.write(ordinal_points[i - 1].second - std::uint64_t{ordinal_slope} * i + meta.ordinal_shift,
                 ordinal_nbits, buffer_addrs_);
  }
  packer.write(range_points[n - 1].second - std::uint64_t{range_slope} * n + meta.range_shift, range_nbits,
               buffer_addrs_);
  // Must come before the next group takes its offset, which counts whole bytes.
  packer.close(buffer_addrs_);
  block_addrs_.clear();
}

void BlockAddrStoreWriter::serialize(std::vector<std::uint8_t>* out) {
  flush_block();
  append_le(out, static_cast<std::uint64_t>(buffer_block_metas_.size()));
  out->insert(out->end(), buffer_block_metas_.begin(), buffer_block_metas_.end());
  out->insert(out->end(), buffer_addrs_.begin(), buffer_addrs_.end());
}

BlockAddrStore BlockAddrStore::open(common::SharedBytes bytes) {
  if (bytes.len() < 8) throw damaged("block address store shorter than its length field");
  const std::uint64_t meta_len = load_le<std::uint64_t>(bytes.data());
  // Compared by subtraction because 8 + meta_len could overflow; the check above keeps the
  // difference from wrapping.
  if (meta_len > bytes.len() - 8) throw damaged("block address metas longer than the store");
  BlockAddrStore store;
  store.block_meta_bytes_ = bytes.slice(8, 8 + meta_len);
  store.addr_bytes_ = bytes.slice_from(8 + meta_len);
  // Check every meta once, so that lookups only ever meet sound ones.
  for (std::size_t g = 0; g < store.num_groups(); ++g) {
    if (store.get_block_meta(g)->offset > store.addr_bytes_.len()) {
      throw damaged("block address group starts past the address bits");
    }
  }
  return store;
}

std::optional<BlockAddrBlockMetadata> BlockAddrStore::get_block_meta(std::size_t group) const {
  if (group >= num_groups()) return std::nullopt;
  return BlockAddrBlockMetadata::deserialize(
      block_meta_bytes_.as_slice().subspan(group * BLOCK_META_NUM_BYTES).first<BLOCK_META_NUM_BYTES>());
}

// Block 300 is block 44 of group 2.
std::optional<BlockAddr> BlockAddrStore::get(std::uint64_t block) const {
  const auto meta = get_block_meta(block / BLOCKS_PER_GROUP);
  if (!meta) return std::nullopt;
  return meta->deserialize_block_addr(addr_bytes_.as_slice().subspan(meta->offset), block % BLOCKS_PER_GROUP);
}

// With groups starting at 0, 1000 and 2500, ordinal 1200 ends the search at lo = 2, so group 1 is
// searched and the result is 128 plus the block found there. An exact hit on a group's start needs
// no address bits.
std::uint64_t BlockAddrStore::locate_with_ord(std::uint64_t ordinal) const {
  const std::size_t groups = num_groups();
  if (groups == 0) return 0;
  // The last group whose first ordinal is below `ordinal`, or the group that
  // starts exactly at it.
  std::size_t lo = 0;
  std::size_t hi = groups;
  while (lo < hi) {
    const std::size_t g = lo + (hi - lo) / 2;
    const std::uint64_t first = get_block_meta(g)->ref_block_addr.first_ordinal;
    if (first == ordinal) return std::uint64_t{g} * BLOCKS_PER_GROUP;
    if (first < ordinal) {
      lo = g + 1;
    } else {
      hi = g;
    }
  }
  const std::size_t g = lo == 0 ? 0 : lo - 1;
  const auto meta = get_block_meta(g);
  return std::uint64_t{g} * BLOCKS_PER_GROUP +
         meta->bisect_for_ord(addr_bytes_.as_slice().subspan(meta->offset), ordinal);
}

}  // namespace scrivel::sstable
