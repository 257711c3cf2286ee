/*
 * Estimates, writes and reads back compact encodings of u64 columns. An estimator receives the
 * column value by value through collect, then finalize, and only then can estimate return a byte
 * count for comparing codecs. Loading runs the other way: the codec byte picks a reader, whose
 * load consumes the statistics header from the front of the bytes and checks that the remaining
 * body holds the packed bits of its rows. Range queries either translate the bounds into packed
 * units or decode row by row, depending on the codec.
 */
#include "scrivel/columnar/u64_codecs.h"

#include <cmath>
#include <string>

#include "src/base/endian.h"

namespace scrivel::columnar {

using bitpacker::compute_num_bits;
using common::IoError;
using common::IoErrorKind;

namespace {

// Rounds up to whole bytes: 10 values of 3 bits are 30 bits, so 4 bytes. The product is taken in
// 64 bits, where even a full 32-bit row count times 64 fits.
std::uint64_t packed_bytes(std::uint64_t num_values, std::uint8_t num_bits) { return (num_values * num_bits + 7) / 8; }

// Widths the unpacker accepts: 0..56 and 64.
std::uint8_t checked_width(std::uint8_t num_bits) {
  if (num_bits > 56 && num_bits != 64) throw IoError::invalid_data("invalid bit width " + std::to_string(num_bits));
  return num_bits;
}

// Rejects only a body that is too short; extra bytes are accepted. Width 0 needs no bytes at all,
// whatever the row count.
void check_data_len(const common::SharedBytes& data, std::uint64_t num_values, std::uint8_t num_bits) {
  if (packed_bytes(num_values, num_bits) > data.len()) {
    throw IoError::invalid_data(std::to_string(num_values) + " values of " + std::to_string(num_bits) + " bits do not fit in " +
                  std::to_string(data.len()) + " bytes");
  }
}

// Decodes and compares row by row. The line-based codecs need this because their packed residual
// is relative to a prediction that changes with the row, so value bounds have no single packed
// equivalent. Both bounds are inclusive, and matches are appended in ascending row order.
template <typename Reader>
void scan_value_range(const Reader& reader, ValueRange<std::uint64_t> range, RowRange rows,
                      std::vector<std::uint32_t>* positions) {
  const std::uint32_t end = std::min(rows.end, reader.num_vals());
  if (range.start > range.end) return;
  for (std::uint32_t row = rows.start; row < end; ++row) {
    const std::uint64_t v = reader.get_val(row);
    if (v >= range.start && v <= range.end) positions->push_back(row);
  }
}

}  // namespace

// ---- Bit-packed ----

std::optional<std::uint64_t> BitpackedCodecEstimator::estimate(const ColumnStats& stats) const {
  return stats.num_bytes() + packed_bytes(stats.num_rows, compute_num_bits(stats.amplitude()));
}

// The width is not stored in the body. It is recomputed from the amplitude exactly as serialize
// does, so the two must change together.
BitpackedReader BitpackedReader::load(common::SharedBytes bytes) {
  const ColumnStats stats = ColumnStats::deserialize(&bytes);
  const std::uint8_t num_bits = compute_num_bits(stats.amplitude());
  check_data_len(bytes, stats.num_rows, num_bits);
  return BitpackedReader(std::move(bytes), bitpacker::BitUnpacker(num_bits), stats);
}

void BitpackedReader::get_row_ids_for_value_range(ValueRange<std::uint64_t> range, RowRange rows,
                                                  std::vector<std::uint32_t>* positions) const {
  // Past this test range.end is at least min_value, so the subtraction for hi_delta cannot wrap.
  if (range.start > range.end || range.end < stats_.min_value || range.start > stats_.max_value) {
    positions->clear();
    return;
  }
  const DividerU64 divider(stats_.gcd);
  const std::uint64_t lo_delta = range.start > stats_.min_value ? range.start - stats_.min_value : 0;
  const std::uint64_t hi_delta = range.end > stats_.min_value ? range.end - stats_.min_value : 0;
  // Turns value bounds into packed units, rounding the lower one up and the upper one down. With
  // min 10, gcd 5 and range 12..21, the deltas 2 and 11 become 1 and 2, which match the values 15
  // and 20. Range 11..14 gives lo 1 and hi 0: no multiple lies between, and the result is empty.
  std::uint64_t lo = divider.divide(lo_delta);
  if (lo * stats_.gcd != lo_delta) ++lo;
  const std::uint64_t hi = divider.divide(hi_delta);
  const std::uint32_t end = std::min(rows.end, stats_.num_rows);
  if (rows.start >= end || lo > hi) {
    positions->clear();
    return;
  }
  bit_unpacker_.get_ids_for_value_range({lo, hi}, {rows.start, end}, data_.as_slice(), positions);
}

// ---- Linear ----

void LinearCodecEstimator::process(std::uint64_t value) {
  // The bias of 2^63 - 1 moves deviations around zero to the middle of the u64 range, so unsigned
  // min and max order them correctly. Deviations of -3 and 2 become 2^63 - 4 and 2^63 + 1, a
  // spread of 5.
  const std::uint64_t deviation = value + ((1ull << 63) - 1) - line_->eval(row_id_);
  min_deviation_ = std::min(min_deviation_, deviation);
  max_deviation_ = std::max(max_deviation_, deviation);
  ++row_id_;
}

// The line is trained on the first 512 values, which are then replayed in order because process
// takes the row from its own counter. A shorter column never gets a line.
void LinearCodecEstimator::collect(std::uint64_t value) {
  if (line_) {
    process(value);
    return;
  }
  block_.push_back(value);
  if (block_.size() == 512) {
    line_ = Line::train(block_);
    for (const std::uint64_t v : block_) process(v);
    block_.clear();
  }
}

// Shifts the line down to the lowest deviation so that the residuals serialize packs start at 0:
// deviations of -3..2 lower the intercept by 3 and leave 0..5. Call it once, after the last value
// and before estimate, since the intercept's encoded size depends on it; a second call would shift
// again.
void LinearCodecEstimator::finalize() {
  if (line_) line_->intercept = line_->intercept + min_deviation_ - ((1ull << 63) - 1);
}

std::optional<std::uint64_t> LinearCodecEstimator::estimate(const ColumnStats& stats) const {
  // Without a line the codec is not applicable, which also keeps serialize from being chosen with
  // nothing to dereference.
  if (!line_) return std::nullopt;
  const std::uint8_t num_bits = compute_num_bits(max_deviation_ - min_deviation_);
  return stats.num_bytes() + vint_num_bytes(line_->slope) + vint_num_bytes(line_->intercept) + 1 +
         packed_bytes(stats.num_rows, num_bits);
}

LinearReader LinearReader::load(common::SharedBytes bytes) {
  const ColumnStats stats = ColumnStats::deserialize(&bytes);
  const Line line = Line::deserialize(&bytes);
  // This width comes from the input rather than from the statistics, so it is validated before an
  // unpacker is built with it.
  const std::uint8_t num_bits = checked_width(bytes.read_u8());
  check_data_len(bytes, stats.num_rows, num_bits);
  return LinearReader(std::move(bytes), line, bitpacker::BitUnpacker(num_bits), stats);
}

void LinearReader::get_row_ids_for_value_range(ValueRange<std::uint64_t> range, RowRange rows,
                                               std::vector<std::uint32_t>* positions) const {
  scan_value_range(*this, range, rows, positions);
}

// ---- Blockwise linear ----

void BlockwiseLinearEstimator::estimate_block() {
  const Line line = Line::train(block_);
  std::uint64_t max_residual = 0;
  for (std::size_t i = 0; i < block_.size(); ++i) {
    // Residuals are unsigned: a value below the line would wrap to a huge one and widen the whole
    // block.
    max_residual = std::max(max_residual, block_[i] - line.eval(static_cast<std::uint32_t>(i)));
  }
  values_num_bytes_ += packed_bytes(block_.size(), compute_num_bits(max_residual));
  meta_num_bytes_ += 1 + vint_num_bytes(line.slope) + vint_num_bytes(line.intercept);
}

void BlockwiseLinearEstimator::collect(std::uint64_t value) {
  block_.push_back(value);
  if (block_.size() == 512) {
    estimate_block();
    block_.clear();
  }
}

// Accounts for the last, partly filled block.
void BlockwiseLinearEstimator::finalize() {
  if (!block_.empty()) estimate_block();
  block_.clear();
}

// Blocks were measured on raw values because the gcd is unknown until the end, while serialize
// divides by it first. The estimate therefore subtracts about floor(log2(gcd)) bits per row: 1000
// rows with gcd 10 save 3 bits each, 375 bytes. The 4 is the trailing metadata length.
std::optional<std::uint64_t> BlockwiseLinearEstimator::estimate(const ColumnStats& stats) const {
  const std::uint64_t e = stats.num_bytes() + meta_num_bytes_ + values_num_bytes_ + 4;
  if (stats.gcd < 2) return e;
  // The saving of the division, in single precision as the format's writers
  // have always computed it.
  const float saving = static_cast<float>(stats.num_rows) * std::floor(std::log2(static_cast<float>(stats.gcd))) * 0.125f;
  std::uint64_t s;
  // Converting a float outside the u64 range is undefined, so both ends are clamped first; the
  // negated test also catches NaN.
  if (!(saving > 0.0f)) {
    s = 0;
  } else if (saving >= 18446744073709551616.0f) {
    s = ~0ull;
  } else {
    s = static_cast<std::uint64_t>(saving);
  }
  return s > e ? 0 : e - s;
}

// Overwrites block with its residuals, so the caller must refill it. The packer is not flushed
// between blocks: 512 values of any width fill whole bytes (5 bits make 320), so the next block
// starts on a byte boundary. Only the last block may be shorter.
void write_blockwise_block(std::span<std::uint64_t> block, bitpacker::BitPacker* packer,
                           std::vector<std::uint8_t>* data, std::vector<std::uint8_t>* meta) {
  const Line line = Line::train(block);
  std::uint64_t max_residual = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] -= line.eval(static_cast<std::uint32_t>(i));
    max_residual = std::max(max_residual, block[i]);
  }
  const std::uint8_t num_bits = compute_num_bits(max_residual);
  for (const std::uint64_t r : block) packer->write(r, num_bits, *data);
  line.serialize(meta);
  meta->push_back(num_bits);
}

BlockwiseLinearReader BlockwiseLinearReader::load(common::SharedBytes bytes) {
  const ColumnStats stats = ColumnStats::deserialize(&bytes);
  const std::uint64_t len = bytes.len();
  if (len < 4) throw IoError::invalid_data("blockwise linear body of " + std::to_string(len) + " bytes");
  // The body is parsed from its end: the length locates the metadata, and what precedes that is
  // packed data.
  const auto meta_len = ruvonex::base::load_le<std::uint32_t>(bytes.data() + len - 4);
  if (meta_len > len - 4) {
    throw IoError::invalid_data("blockwise linear metadata of " + std::to_string(meta_len) + " bytes in " + std::to_string(len));
  }
  common::SharedBytes data = bytes.slice(0, len - 4 - meta_len);
  common::SharedBytes meta = bytes.slice(len - 4 - meta_len, len - 4);
  const std::uint64_t num_blocks = (static_cast<std::uint64_t>(stats.num_rows) + 511) / 512;
  // A block's metadata takes at least 3 bytes, one each for slope, intercept and width. Checking
  // this first bounds the reservation below by the input's real size.
  if (num_blocks * 3 > meta_len) {
    throw IoError::invalid_data(std::to_string(num_blocks) + " blocks cannot fit " + std::to_string(meta_len) + " metadata bytes");
  }
  auto blocks = std::make_shared<std::vector<Block>>();
  blocks->reserve(num_blocks);
  std::uint64_t offset = 0;
  for (std::uint64_t j = 0; j < num_blocks; ++j) {
    const Line line = Line::deserialize(&meta);
    const std::uint8_t num_bits = checked_width(meta.read_u8());
    // The last block holds the remainder: 1000 rows make two blocks, of 512 and 488.
    const std::uint64_t rows = std::min<std::uint64_t>(512, stats.num_rows - j * 512);
    if (offset + packed_bytes(rows, num_bits) > data.len()) throw IoError::invalid_data("blockwise linear block beyond its data");
    blocks->push_back(Block{line, bitpacker::BitUnpacker(num_bits), offset});
    offset += 64ull * num_bits;
  }
  return BlockwiseLinearReader(std::move(blocks), std::move(data), stats);
}

void BlockwiseLinearReader::get_row_ids_for_value_range(ValueRange<std::uint64_t> range, RowRange rows,
                                                        std::vector<std::uint32_t>* positions) const {
  scan_value_range(*this, range, rows, positions);
}

// ---- Loading ----

template <typename T>
ColumnValuesPtr<T> load_u64_based_column_values(common::SharedBytes bytes) {
  // Tests the length before peeking at the byte, and the byte before it is cast to the enum.
  if (bytes.len() == 0 || bytes[0] > 2) throw IoError::invalid_data("Failed to read codec type");
  const auto codec = static_cast<CodecType>(bytes.read_u8());
  switch (codec) {
    case CodecType::Bitpacked:
      return std::make_shared<MonotonicMappingColumn<BitpackedReader, StoredToValue<T>>>(
          BitpackedReader::load(std::move(bytes)));
    case CodecType::Linear:
      return std::make_shared<MonotonicMappingColumn<LinearReader, StoredToValue<T>>>(
          LinearReader::load(std::move(bytes)));
    case CodecType::BlockwiseLinear:
      return std::make_shared<MonotonicMappingColumn<BlockwiseLinearReader, StoredToValue<T>>>(
          BlockwiseLinearReader::load(std::move(bytes)));
  }
  throw IoError::invalid_data("Failed to read codec type");
}

// The template body lives in this file, so a column type used elsewhere needs its instantiation
// here or linking fails.
template ColumnValuesPtr<std::uint64_t> load_u64_based_column_values(common::SharedBytes);
template ColumnValuesPtr<std::uint32_t> load_u64_based_column_values(common::SharedBytes);
template ColumnValuesPtr<std::int64_t> load_u64_based_column_values(common::SharedBytes);
template ColumnValuesPtr<double> load_u64_based_column_values(common::SharedBytes);
template ColumnValuesPtr<bool> load_u64_based_column_values(common::SharedBytes);
template ColumnValuesPtr<common::DateTime> load_u64_based_column_values(common::SharedBytes);

}  // namespace scrivel::columnar
