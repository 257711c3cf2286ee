/*
 * Translates between the rows of a segment and the positions of their values in a column, and
 * reads and writes the bytes that hold this mapping. Opening checks the stored layout once and
 * builds a table with one entry per block of 65,536 rows, so later lookups go straight to a block
 * by the high half of the row. Queries then go down by rank (row to position) and come back by
 * select (position to row). For multivalued columns the start offsets sit between ranks and
 * positions. The writers at the end produce what the openers parse, so both sides must change
 * together.
 */
#include "scrivel/columnar/column_index.h"

#include <algorithm>
#include <bit>
#include <string>

#include "scrivel/columnar/u64_codecs.h"
#include "scrivel/common/panic.h"
#include "scrivel/common/vint.h"
#include "src/base/endian.h"

namespace scrivel::columnar {

using common::IoError;
using common::IoErrorKind;
using ruvonex::base::load_le;

namespace {

// A mini-block takes 10 bytes, so mini-block 3 has its bits at byte 30 and its rank at byte 38.
// The words are therefore not aligned and go through load_le.
std::uint64_t mini_bits(const std::uint8_t* block, std::uint32_t mini) { return load_le<std::uint64_t>(block + mini * 10); }
// Counts the set bits of the block in front of this mini-block, so a rank needs a popcount of one
// word only.
std::uint16_t mini_rank(const std::uint8_t* block, std::uint32_t mini) { return load_le<std::uint16_t>(block + mini * 10 + 8); }
std::uint16_t sparse_id(const std::uint8_t* block, std::uint32_t i) { return load_le<std::uint16_t>(block + 2 * i); }

// Index of the first stored id >= id in a sparse block.
std::uint32_t sparse_lower_bound(const std::uint8_t* block, std::uint32_t n, std::uint16_t id) {
  // Ids before lo are below `id`, those from hi on are not. With ids 3, 8, 20 and id 9, mid 1
  // moves lo to 2, then mid 2 moves hi to 2, and the result is 2. If no id is large enough the
  // result is n, which callers must check before reading. With n = 0 no byte is read.
  std::uint32_t lo = 0;
  std::uint32_t hi = n;
  while (lo < hi) {
    const std::uint32_t mid = (lo + hi) / 2;
    if (sparse_id(block, mid) < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Position of the (r+1)-th set bit of `bits`.
std::uint32_t select_in_word(std::uint64_t bits, std::uint32_t r) {
  // Each step clears the lowest set bit. For bits 10110 (binary) and r = 1, one step leaves 10100
  // and the answer is 2. r must be below the number of set bits: a word that runs out gives 64,
  // which is no bit position.
  for (std::uint32_t i = 0; i < r && bits != 0; ++i) bits &= bits - 1;
  return static_cast<std::uint32_t>(std::countr_zero(bits));
}

void append_u16(std::vector<std::uint8_t>* out, std::uint16_t v) { ruvonex::base::append_le(out, v); }

}  // namespace

// ---- Optional index ----

OptionalIndex OptionalIndex::open(common::SharedBytes bytes) {
  if (bytes.len() < 2) throw IoError::invalid_data("optional index of " + std::to_string(bytes.len()) + " bytes");
  // The layout is parsed from both ends: the meta count closes the buffer, the row count opens it,
  // and the metas lie just before the count. What remains between them is the block data.
  const std::uint16_t count = load_le<std::uint16_t>(bytes.data() + bytes.len() - 2);
  common::SharedBytes rest = bytes.slice(0, bytes.len() - 2);
  const std::uint64_t num_rows64 = common::VInt::deserialize_u64(rest);
  if (num_rows64 > 0xFFFFFFFFull) throw IoError::invalid_data("optional index of " + std::to_string(num_rows64) + " rows");
  const auto num_rows = static_cast<std::uint32_t>(num_rows64);
  if (static_cast<std::uint64_t>(count) * 4 > rest.len()) {
    throw IoError::invalid_data(std::to_string(count) + " block metas do not fit in " + std::to_string(rest.len()) + " bytes");
  }
  common::SharedBytes block_data = rest.slice(0, rest.len() - count * 4);
  const std::uint8_t* metas = rest.data() + block_data.len();
  // Rounds up, so 65,537 rows need 2 blocks. The sum is done in 64 bits because adding to a row
  // count near 2^32 would wrap in 32.
  const std::uint64_t num_blocks = (static_cast<std::uint64_t>(num_rows) + ELEMENTS_PER_BLOCK - 1) / ELEMENTS_PER_BLOCK;
  auto table = std::make_shared<std::vector<BlockMeta>>();
  table->reserve(num_blocks);
  std::uint64_t rows_before = 0;
  std::uint64_t offset = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t meta = load_le<std::uint32_t>(metas + 4 * i);
    const std::uint32_t block_id = meta & 0xFFFF;
    // The count is stored less one because a full block of 65,536 rows would not fit in 16 bits.
    const std::uint32_t n = (meta >> 16) + 1;
    // The table already has an entry for each block up to the last one read, so an id below its
    // size is a repeat or a step back. After block 2 the size is 3, and a second block 2 is
    // refused.
    if (block_id < table->size() || block_id >= num_blocks) {
      throw IoError::invalid_data("block " + std::to_string(block_id) + " out of order or beyond " + std::to_string(num_rows) + " rows");
    }
    // Blocks without rows have no meta. They get an empty sparse entry carrying the running row
    // count, which keeps the table indexed by block id and lets rank work inside the gap.
    while (table->size() < block_id) {
      table->push_back(BlockMeta{static_cast<std::uint32_t>(rows_before), static_cast<std::uint32_t>(offset), false, 0});
    }
    const bool dense = n >= DENSE_BLOCK_THRESHOLD;
    // The body size is not stored but follows from n, so the threshold must be the one used in
    // serialize_optional_index_block.
    const std::uint64_t size = dense ? DENSE_BLOCK_NUM_BYTES : 2ull * n;
    if (offset + size > block_data.len()) throw IoError::invalid_data("optional index block beyond its data");
    // num_vals stays 0 for a dense block, as up to 65,536 rows do not fit in its 16 bits. The
    // dense paths do not read it.
    table->push_back(BlockMeta{static_cast<std::uint32_t>(rows_before), static_cast<std::uint32_t>(offset), dense,
                               static_cast<std::uint16_t>(dense ? 0 : n)});
    rows_before += n;
    offset += size;
  }
  if (rows_before > num_rows) throw IoError::invalid_data("optional index holds more rows than its " + std::to_string(num_rows));
  // Fills in the empty blocks after the last stored one, so that every row below num_rows has an
  // entry.
  while (table->size() < num_blocks) {
    table->push_back(BlockMeta{static_cast<std::uint32_t>(rows_before), static_cast<std::uint32_t>(offset), false, 0});
  }
  return OptionalIndex(std::move(block_data), std::move(table), num_rows, static_cast<std::uint32_t>(rows_before));
}

bool OptionalIndex::contains(std::uint32_t row) const {
  // The high 16 bits pick the block, the low 16 the id in it. Row 65,736 is id 200 of block 1; in
  // a dense block that is bit 8 of mini-block 3.
  const std::uint32_t b = row >> 16;
  if (b >= block_metas_->size()) return false;
  const BlockMeta& meta = (*block_metas_)[b];
  const auto id = static_cast<std::uint16_t>(row);
  const std::uint8_t* block = block_bytes(meta);
  if (meta.dense) return (mini_bits(block, id >> 6) >> (id & 63)) & 1;
  const std::uint32_t i = sparse_lower_bound(block, meta.num_vals, id);
  return i < meta.num_vals && sparse_id(block, i) == id;
}

std::uint32_t OptionalIndex::rank(std::uint32_t row) const {
  // Makes an exclusive range end equal to num_docs valid: it maps to the position after the last
  // value.
  if (row >= num_docs_) return num_non_null_docs_;
  const std::uint32_t b = row >> 16;
  if (b >= block_metas_->size()) return num_non_null_docs_;
  const BlockMeta& meta = (*block_metas_)[b];
  const auto id = static_cast<std::uint16_t>(row);
  const std::uint8_t* block = block_bytes(meta);
  if (meta.dense) {
    // The mask keeps the bits under the row's own, so the row itself is not counted. For id 200 it
    // is (1 << 8) - 1 = 255, and for bit 0 it is 0.
    const std::uint64_t below = mini_bits(block, id >> 6) & ((1ull << (id & 63)) - 1);
    return meta.non_null_rows_before_block + mini_rank(block, id >> 6) + static_cast<std::uint32_t>(std::popcount(below));
  }
  return meta.non_null_rows_before_block + sparse_lower_bound(block, meta.num_vals, id);
}

// Combines contains and rank in one block lookup: the bit or id that proves the row present also
// gives its rank.
std::optional<std::uint32_t> OptionalIndex::rank_if_exists(std::uint32_t row) const {
  const std::uint32_t b = row >> 16;
  if (b >= block_metas_->size()) return std::nullopt;
  const BlockMeta& meta = (*block_metas_)[b];
  const auto id = static_cast<std::uint16_t>(row);
  const std::uint8_t* block = block_bytes(meta);
  if (meta.dense) {
    const std::uint64_t bits = mini_bits(block, id >> 6);
    if (!((bits >> (id & 63)) & 1)) return std::nullopt;
    const std::uint64_t below = bits & ((1ull << (id & 63)) - 1);
    return meta.non_null_rows_before_block + mini_rank(block, id >> 6) + static_cast<std::uint32_t>(std::popcount(below));
  }
  const std::uint32_t i = sparse_lower_bound(block, meta.num_vals, id);
  if (i < meta.num_vals && sparse_id(block, i) == id) return meta.non_null_rows_before_block + i;
  return std::nullopt;
}

std::uint32_t OptionalIndex::select_in_block(const BlockMeta& meta, std::uint32_t block_id,
                                             std::uint32_t rank_in_block) const {
  const std::uint8_t* block = block_bytes(meta);
  const std::uint32_t first_row = block_id << 16;
  if (!meta.dense) {
    if (rank_in_block >= meta.num_vals) common::panic("select beyond the rows of a block");
    return first_row + sparse_id(block, rank_in_block);
  }
  // Finds the last mini-block whose rank is not above the wanted one. An empty mini-block has the
  // same rank as its successor and is passed over: with ranks 0, 5, 5 and rank 5, the scan ends at
  // mini-block 2.
  std::uint32_t mini = 0;
  while (mini + 1 < 1024 && mini_rank(block, mini + 1) <= rank_in_block) ++mini;
  return first_row + 64 * mini + select_in_word(mini_bits(block, mini), rank_in_block - mini_rank(block, mini));
}

std::uint32_t OptionalIndex::select(std::uint32_t rank) const {
  const auto& metas = *block_metas_;
  if (metas.empty()) common::panic("select in an index without rows");
  // Empty blocks are skipped in the same way, since their count equals that of the next block. The
  // scan starts at block 0 on each call; the cursor avoids this for runs of ranks.
  std::uint32_t b = 0;
  while (b + 1 < metas.size() && metas[b + 1].non_null_rows_before_block <= rank) ++b;
  return select_in_block(metas[b], b, rank - metas[b].non_null_rows_before_block);
}

std::uint32_t OptionalIndexSelectCursor::select(std::uint32_t rank) {
  const auto& metas = *optional_index_->block_metas_;
  // The block search runs only when the rank leaves the current block, and it resumes from that
  // block. This is why ranks must not decrease: for a smaller one the subtraction of the block's
  // first rank below could wrap.
  if (!located_ || rank >= current_block_end_rank_) {
    if (metas.empty()) common::panic("select in an index without rows");
    std::uint32_t b = current_block_id_;
    while (b + 1 < metas.size() && metas[b + 1].non_null_rows_before_block <= rank) ++b;
    current_block_id_ = b;
    block_doc_idx_start_ = b << 16;
    num_null_rows_before_block_ = metas[b].non_null_rows_before_block;
    // The last block has no successor to bound it, so its end is set to the largest rank.
    current_block_end_rank_ = b + 1 < metas.size() ? metas[b + 1].non_null_rows_before_block : 0xFFFFFFFFu;
    // The mini-block position belongs to one block and must restart with each new one, or early
    // rows of the new block would be missed.
    dense_mini_block_ = 0;
    located_ = true;
  }
  const BlockMeta& meta = metas[current_block_id_];
  const std::uint32_t r = rank - num_null_rows_before_block_;
  if (!meta.dense) return optional_index_->select_in_block(meta, current_block_id_, r);
  const std::uint8_t* block = optional_index_->block_bytes(meta);
  while (dense_mini_block_ + 1 < 1024 && mini_rank(block, dense_mini_block_ + 1) <= r) ++dense_mini_block_;
  return block_doc_idx_start_ + 64 * dense_mini_block_ +
         select_in_word(mini_bits(block, dense_mini_block_), r - mini_rank(block, dense_mini_block_));
}

std::vector<std::uint32_t> OptionalIndex::iter_non_null_docs() const {
  std::vector<std::uint32_t> rows;
  rows.reserve(num_non_null_docs_);
  OptionalIndexSelectCursor cursor = select_cursor();
  for (std::uint32_t r = 0; r < num_non_null_docs_; ++r) rows.push_back(cursor.select(r));
  return rows;
}

// ---- Column index ----

ColumnIndex ColumnIndex::optional(OptionalIndex index) {
  // The row count passed here is read only for Kind::Empty; the other kinds take theirs from the
  // index itself or from the number of values.
  ColumnIndex c(Kind::Optional, 0);
  c.optional_ = std::move(index);
  return c;
}

ColumnIndex ColumnIndex::multivalued(MultiValueIndex index) {
  ColumnIndex c(Kind::Multivalued, 0);
  c.multi_ = std::move(index);
  return c;
}

Cardinality ColumnIndex::get_cardinality() const {
  switch (kind_) {
    // With zero rows no row lacks a value, so the column counts as Full.
    case Kind::Empty: return empty_num_docs_ == 0 ? Cardinality::Full : Cardinality::Optional;
    case Kind::Full: return Cardinality::Full;
    case Kind::Optional: return Cardinality::Optional;
    case Kind::Multivalued: return Cardinality::Multivalued;
  }
  return Cardinality::Full;
}

std::uint32_t ColumnIndex::num_docs(std::uint32_t num_vals) const {
  switch (kind_) {
    case Kind::Empty: return empty_num_docs_;
    case Kind::Full: return num_vals;
    case Kind::Optional: return optional_->num_docs();
    case Kind::Multivalued: {
      if (multi_->optional_index) return multi_->optional_index->num_docs();
      // Start offsets include a closing one after the last row, so 4 offsets mean 3 rows.
      const std::uint32_t starts = multi_->start_index_column->num_vals();
      return starts == 0 ? 0 : starts - 1;
    }
  }
  return 0;
}

RowRange ColumnIndex::value_row_ids(std::uint32_t row) const {
  switch (kind_) {
    case Kind::Empty: return {0, 0};
    // A full index does not know its row count, so `row` is not bounded here. Column checks the
    // result against its values.
    case Kind::Full: return {row, row + 1};
    case Kind::Optional: {
      const auto k = optional_->rank_if_exists(row);
      return k ? RowRange{*k, *k + 1} : RowRange{0, 0};
    }
    case Kind::Multivalued: {
      const auto& start = *multi_->start_index_column;
      if (multi_->version == Version::V1) {
        // The last offset only closes the last row and starts none, hence the - 1.
        if (start.num_vals() == 0 || row >= start.num_vals() - 1) return {0, 0};
        return {start.get_val(row), start.get_val(row + 1)};
      }
      // In V2 the offsets are indexed by rank, not by row. If only rows 0 and 5 have values, 2 and
      // 3 of them, the offsets are 0, 2, 5; row 5 has rank 1 and owns positions 2 to 4.
      const auto k = multi_->optional_index->rank_if_exists(row);
      return k ? RowRange{start.get_val(*k), start.get_val(*k + 1)} : RowRange{0, 0};
    }
  }
  return {0, 0};
}

bool ColumnIndex::has_value(std::uint32_t row) const {
  switch (kind_) {
    case Kind::Empty: return false;
    case Kind::Full: return true;
    case Kind::Optional: return optional_->contains(row);
    case Kind::Multivalued: {
      const RowRange r = value_row_ids(row);
      return r.start < r.end;
    }
  }
  return false;
}

RowRange ColumnIndex::docid_range_to_rowids(RowRange rows) const {
  switch (kind_) {
    case Kind::Empty: return {0, 0};
    case Kind::Full: return rows;
    // Ranking both ends turns a half-open row range into a half-open position range, also when the
    // ends themselves have no value.
    case Kind::Optional: return {optional_->rank(rows.start), optional_->rank(rows.end)};
    case Kind::Multivalued: {
      const auto& start = *multi_->start_index_column;
      if (multi_->version == Version::V1) {
        // open_column_index refuses a V1 index without offsets, so this does not wrap for an
        // opened index. Clamping to `last` maps rows past the end to the total number of values.
        const std::uint32_t last = start.num_vals() - 1;
        return {start.get_val(std::min(rows.start, last)), start.get_val(std::min(rows.end, last))};
      }
      return {start.get_val(multi_->optional_index->rank(rows.start)),
              start.get_val(multi_->optional_index->rank(rows.end))};
    }
  }
  return {0, 0};
}

namespace {

// Rewrites ascending positions into the distinct indices d (from `first`) with
// start[d] <= p < start[d + 1].
void positions_to_starts(const ColumnValues<std::uint32_t>& start, std::uint32_t first,
                         std::vector<std::uint32_t>* positions) {
  if (positions->empty()) return;
  // The walk only moves forward from `first`, so an earlier position could never be matched to its
  // owner.
  if (start.num_vals() <= first || start.get_val(first) > positions->front()) {
    common::panic("select_batch_in_place: a position lies before the start of its rows");
  }
  std::uint32_t d = first;
  std::size_t out = 0;
  const std::uint32_t last = start.num_vals() - 1;
  // Positions must ascend, as d never goes back. With offsets 0, 2, 2, 5 and positions 0, 1, 3 the
  // result is 0, 2: the two values of entry 0 collapse into one, and entry 1, which is empty, is
  // passed over. Writing in place works because `out` never gets ahead of i.
  for (std::size_t i = 0; i < positions->size(); ++i) {
    const std::uint32_t p = (*positions)[i];
    while (d < last && p >= start.get_val(d + 1)) ++d;
    // d equal to `last` is the closing offset, which owns no values.
    if (d >= last) common::panic("select_batch_in_place: a position lies beyond the values");
    if (out == 0 || (*positions)[out - 1] != d) (*positions)[out++] = d;
  }
  positions->resize(out);
}

}  // namespace

void ColumnIndex::select_batch_in_place(std::uint32_t doc_id_start, std::vector<std::uint32_t>* positions) const {
  switch (kind_) {
    case Kind::Empty: positions->clear(); return;
    case Kind::Full: return;
    case Kind::Optional: {
      OptionalIndexSelectCursor cursor = optional_->select_cursor();
      // Each position is a rank with exactly one row, so there are no duplicates to drop and
      // doc_id_start is not needed.
      for (std::uint32_t& p : *positions) p = cursor.select(p);
      return;
    }
    case Kind::Multivalued: {
      const auto& start = *multi_->start_index_column;
      if (multi_->version == Version::V1) {
        positions_to_starts(start, doc_id_start, positions);
        return;
      }
      const OptionalIndex& rows = *multi_->optional_index;
      // Goes in two steps, positions to ranks and then ranks to rows, so the starting row must
      // first become a rank too.
      positions_to_starts(start, rows.rank(doc_id_start), positions);
      // The ranks come out ascending: a cursor walks the blocks once.
      OptionalIndexSelectCursor cursor = rows.select_cursor();
      for (std::uint32_t& k : *positions) k = cursor.select(k);
      return;
    }
  }
}

ColumnIndex open_column_index(common::SharedBytes bytes, Version version) {
  if (bytes.len() == 0) throw IoError(IoErrorKind::UnexpectedEof, "Failed to deserialize column index. Empty buffer.");
  const std::uint8_t code = bytes.read_u8();
  switch (code) {
    // A full index is the code byte alone; any bytes after it are not read.
    case 0: return ColumnIndex::full();
    case 1: return ColumnIndex::optional(OptionalIndex::open(std::move(bytes)));
    case 2: {
      MultiValueIndex multi;
      multi.version = version;
      if (version == Version::V1) {
        multi.start_index_column = load_u64_based_column_values<std::uint32_t>(std::move(bytes));
        if (multi.start_index_column->num_vals() == 0) throw IoError::invalid_data("multivalued index without start offsets");
        return ColumnIndex::multivalued(std::move(multi));
      }
      if (bytes.len() < 4) throw IoError::invalid_data("multivalued index of " + std::to_string(bytes.len()) + " bytes");
      // The length of the optional index stands last, so the offsets between it and the length
      // need no size of their own.
      const std::uint32_t n = load_le<std::uint32_t>(bytes.data() + bytes.len() - 4);
      if (n > bytes.len() - 4) throw IoError::invalid_data("multivalued index: optional index of " + std::to_string(n) + " bytes");
      multi.optional_index = OptionalIndex::open(bytes.slice(0, n));
      multi.start_index_column = load_u64_based_column_values<std::uint32_t>(bytes.slice(n, bytes.len() - 4));
      // Lookups read the offsets at rank k and k + 1, so there must be one more than there are
      // rows with values. The 64-bit sum cannot wrap.
      if (multi.start_index_column->num_vals() != static_cast<std::uint64_t>(multi.optional_index->num_non_null_docs()) + 1) {
        throw IoError::invalid_data("multivalued index: start offsets do not match its rows");
      }
      return ColumnIndex::multivalued(std::move(multi));
    }
    default: throw IoError::invalid_data("Invalid data");
  }
}

// ---- Writing ----

void serialize_optional_index_block(std::span<const std::uint16_t> ids, std::vector<std::uint8_t>* out) {
  // At 5,120 ids the sparse form would take 10,240 bytes, exactly the dense size, so a block never
  // takes more than that. The ids must be ascending and distinct: a repeated id would raise the
  // dense ranks without setting another bit.
  if (ids.size() < DENSE_BLOCK_THRESHOLD) {
    for (const std::uint16_t id : ids) append_u16(out, id);
    return;
  }
  std::uint32_t mini = 0;
  std::uint64_t word = 0;
  std::uint32_t rank = 0;  // set bits before the current mini-block
  std::uint32_t in_word = 0;
  auto emit = [&](std::uint64_t bits, std::uint32_t r) {
    ruvonex::base::append_le(out, bits);
    // At most 1,023 * 64 = 65,472 rows precede a mini-block, so the rank fits in 16 bits.
    append_u16(out, static_cast<std::uint16_t>(r));
  };
  for (const std::uint16_t id : ids) {
    const std::uint32_t m = id >> 6;
    // Writes out the finished mini-block and any empty ones up to the id's own. If the ids start
    // 0, 64, 65, 200, mini-blocks 0 to 3 get the ranks 0, 1, 3, 3.
    while (mini < m) {
      emit(word, rank);
      rank += in_word;
      word = 0;
      in_word = 0;
      ++mini;
    }
    word |= 1ull << (id & 63);
    ++in_word;
  }
  // Pads to 1,024 mini-blocks, since readers take a dense block to be of fixed size.
  for (; mini < 1024; ++mini) {
    emit(word, rank);
    rank += in_word;
    word = 0;
    in_word = 0;
  }
}

namespace {

void serialize_optional_index(const SerializableOptionalIndex& index, std::vector<std::uint8_t>* out) {
  common::VInt::serialize_into_vec(index.num_rows, out);
  std::vector<std::uint16_t> block;
  std::vector<std::uint32_t> metas;
  std::uint32_t current_block = 0;
  auto flush = [&] {
    // Block 0 is current before any row arrives and may have none. An empty block must not get a
    // meta, because its size less one would wrap.
    if (block.empty()) return;
    serialize_optional_index_block(block, out);
    // Block 2 with 300 rows becomes 2 | 299 << 16.
    metas.push_back(current_block | static_cast<std::uint32_t>(block.size() - 1) << 16);
    block.clear();
  };
  // Rows must come in ascending order: going back to an earlier block would write metas that
  // OptionalIndex::open refuses.
  index.non_null_row_ids.for_each([&](std::uint32_t row) {
    if (row >> 16 != current_block) {
      flush();
      current_block = row >> 16;
    }
    block.push_back(static_cast<std::uint16_t>(row));
  });
  // The last block has no following row to trigger its flush.
  flush();
  for (const std::uint32_t meta : metas) ruvonex::base::append_le(out, meta);
  append_u16(out, static_cast<std::uint16_t>(metas.size()));
}

}  // namespace

std::uint32_t serialize_column_index(const SerializableColumnIndex& index, std::vector<std::uint8_t>* out) {
  const std::size_t start = out->size();
  // The enum values are the stored codes that open_column_index switches on.
  out->push_back(static_cast<std::uint8_t>(index.cardinality));
  switch (index.cardinality) {
    case Cardinality::Full: break;
    case Cardinality::Optional: serialize_optional_index(*index.rows, out); break;
    case Cardinality::Multivalued: {
      const std::size_t rows_start = out->size();
      serialize_optional_index(*index.rows, out);
      // Measured after writing, as the encoded size is not known before. It is stored behind the
      // offsets, where the V2 reader looks for it.
      const auto n = static_cast<std::uint32_t>(out->size() - rows_start);
      serialize_u64_based_column_values(*index.start_offsets, START_OFFSET_CODECS, out);
      ruvonex::base::append_le(out, n);
      break;
    }
  }
  // `out` may already hold other data, so only the bytes added here are counted.
  return static_cast<std::uint32_t>(out->size() - start);
}

}  // namespace scrivel::columnar
