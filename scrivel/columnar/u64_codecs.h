// The three codecs of u64 column values and the writer that picks the
// smallest. A column values range is
//
//   codec byte | VInt min | VInt gcd | VInt amplitude | VInt num_rows | body
//
//   0 Bitpacked        (v - min) / gcd, compute_num_bits(amplitude) bits each
//   1 Linear           VInt slope | VInt intercept | width byte | v - line(row)
//   2 BlockwiseLinear  per 512 rows: ((v - min) / gcd) - line_j(i), packed back
//                      to back | per block VInt slope, VInt intercept, width |
//                      u32 length of those metadata
//
// Readers check at load that every row's bits lie inside the bytes, so reads
// never leave them; damaged ranges are IoError(InvalidData).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "scrivel/bitpacker/bitpacker.h"
#include "scrivel/columnar/column_stats.h"
#include "scrivel/columnar/column_values.h"
#include "scrivel/common/io.h"
#include "scrivel/common/panic.h"
#include "scrivel/common/shared_bytes.h"

namespace scrivel::columnar {

enum class CodecType : std::uint8_t { Bitpacked = 0, Linear = 1, BlockwiseLinear = 2 };

// The codec lists of the callers.
inline constexpr CodecType COLUMN_VALUE_CODECS[] = {CodecType::Bitpacked, CodecType::BlockwiseLinear};
inline constexpr CodecType START_OFFSET_CODECS[] = {CodecType::Bitpacked, CodecType::Linear};

// A re-iterable source of values: for_each(visit) calls visit(v) for every
// value, in the same order every time.
template <typename T>
class SpanIterable {
 public:
  explicit SpanIterable(std::span<const T> values) : values_(values) {}
  template <typename F>
  void for_each(F&& visit) const {
    for (const T v : values_) visit(static_cast<std::uint64_t>(v));
  }

 private:
  std::span<const T> values_;
};

class BitpackedReader {
 public:
  static BitpackedReader load(common::SharedBytes bytes);
  std::uint64_t get_val(std::uint32_t row) const {
    return stats_.min_value + stats_.gcd * bit_unpacker_.get(row, data_.as_slice());
  }
  void get_row_ids_for_value_range(ValueRange<std::uint64_t> range, RowRange rows,
                                   std::vector<std::uint32_t>* positions) const;
  std::uint64_t min_value() const { return stats_.min_value; }
  std::uint64_t max_value() const { return stats_.max_value; }
  std::uint32_t num_vals() const { return stats_.num_rows; }
  const ColumnStats& stats() const { return stats_; }

 private:
  BitpackedReader(common::SharedBytes data, bitpacker::BitUnpacker unpacker, ColumnStats stats)
      : data_(std::move(data)), bit_unpacker_(unpacker), stats_(stats) {}
  common::SharedBytes data_;
  bitpacker::BitUnpacker bit_unpacker_;
  ColumnStats stats_;
};

class LinearReader {
 public:
  static LinearReader load(common::SharedBytes bytes);
  std::uint64_t get_val(std::uint32_t row) const {
    return line_.eval(row) + bit_unpacker_.get(row, data_.as_slice());
  }
  void get_row_ids_for_value_range(ValueRange<std::uint64_t> range, RowRange rows,
                                   std::vector<std::uint32_t>* positions) const;
  std::uint64_t min_value() const { return stats_.min_value; }
  std::uint64_t max_value() const { return stats_.max_value; }
  std::uint32_t num_vals() const { return stats_.num_rows; }
  const Line& line() const { return line_; }

 private:
  LinearReader(common::SharedBytes data, Line line, bitpacker::BitUnpacker unpacker, ColumnStats stats)
      : data_(std::move(data)), line_(line), bit_unpacker_(unpacker), stats_(stats) {}
  common::SharedBytes data_;
  Line line_;
  bitpacker::BitUnpacker bit_unpacker_;
  ColumnStats stats_;
};

class BlockwiseLinearReader {
 public:
  struct Block {
    Line line;
    bitpacker::BitUnpacker bit_unpacker{0};
    std::uint64_t data_start_offset = 0;  // byte of the block's bits in data
  };
  static BlockwiseLinearReader load(common::SharedBytes bytes);
  std::uint64_t get_val(std::uint32_t row) const {
    if ((row >> 9) >= blocks_->size()) common::panic("Requested index is out of bounds.");
    const Block& block = (*blocks_)[row >> 9];
    const std::uint32_t i = row & 511;
    const std::uint64_t raw =
        block.bit_unpacker.get(i, data_.as_slice().subspan(static_cast<std::size_t>(block.data_start_offset)));
    return stats_.min_value + stats_.gcd * (block.line.eval(i) + raw);
  }
  void get_row_ids_for_value_range(ValueRange<std::uint64_t> range, RowRange rows,
                                   std::vector<std::uint32_t>* positions) const;
  std::uint64_t min_value() const { return stats_.min_value; }
  std::uint64_t max_value() const { return stats_.max_value; }
  std::uint32_t num_vals() const { return stats_.num_rows; }
  const std::vector<Block>& blocks() const { return *blocks_; }

 private:
  BlockwiseLinearReader(std::shared_ptr<const std::vector<Block>> blocks, common::SharedBytes data, ColumnStats stats)
      : blocks_(std::move(blocks)), data_(std::move(data)), stats_(stats) {}
  std::shared_ptr<const std::vector<Block>> blocks_;
  common::SharedBytes data_;
  ColumnStats stats_;
};

// Estimators: fed every value, then asked for the size of their encoding.
class BitpackedCodecEstimator {
 public:
  void collect(std::uint64_t) {}
  void finalize() {}
  std::optional<std::uint64_t> estimate(const ColumnStats& stats) const;
  // Appends the statistics header and the body.
  template <typename Source>
  void serialize(const ColumnStats& stats, const Source& values, std::vector<std::uint8_t>* out) const;
};

class LinearCodecEstimator {
 public:
  LinearCodecEstimator() { block_.reserve(512); }
  void collect(std::uint64_t value);
  void finalize();
  std::optional<std::uint64_t> estimate(const ColumnStats& stats) const;
  template <typename Source>
  void serialize(const ColumnStats& stats, const Source& values, std::vector<std::uint8_t>* out) const;

 private:
  void process(std::uint64_t value);
  std::vector<std::uint64_t> block_;  // the first 512 values, until the line is trained
  std::optional<Line> line_;
  std::uint32_t row_id_ = 0;          // values processed against the line
  std::uint64_t min_deviation_ = ~0ull;
  std::uint64_t max_deviation_ = 0;
};

class BlockwiseLinearEstimator {
 public:
  BlockwiseLinearEstimator() { block_.reserve(512); }
  void collect(std::uint64_t value);
  void finalize();
  std::optional<std::uint64_t> estimate(const ColumnStats& stats) const;
  template <typename Source>
  void serialize(const ColumnStats& stats, const Source& values, std::vector<std::uint8_t>* out) const;

 private:
  void estimate_block();
  std::vector<std::uint64_t> block_;  // values of the current block
  std::uint64_t values_num_bytes_ = 0;
  std::uint64_t meta_num_bytes_ = 0;
};

// Out-of-line parts of the serializers.
void write_blockwise_block(std::span<std::uint64_t> block, bitpacker::BitPacker* packer,
                           std::vector<std::uint8_t>* data, std::vector<std::uint8_t>* meta);

template <typename Source>
void BitpackedCodecEstimator::serialize(const ColumnStats& stats, const Source& values,
                                        std::vector<std::uint8_t>* out) const {
  stats.serialize(out);
  const std::uint8_t num_bits = bitpacker::compute_num_bits(stats.amplitude());
  const DividerU64 divider(stats.gcd);
  bitpacker::BitPacker packer;
  values.for_each([&](std::uint64_t v) { packer.write(divider.divide(v - stats.min_value), num_bits, *out); });
  packer.close(*out);
}

template <typename Source>
void LinearCodecEstimator::serialize(const ColumnStats& stats, const Source& values,
                                     std::vector<std::uint8_t>* out) const {
  stats.serialize(out);
  line_->serialize(out);
  const std::uint8_t num_bits = bitpacker::compute_num_bits(max_deviation_ - min_deviation_);
  out->push_back(num_bits);
  bitpacker::BitPacker packer;
  std::uint32_t row = 0;
  values.for_each([&](std::uint64_t v) { packer.write(v - line_->eval(row++), num_bits, *out); });
  packer.close(*out);
}

template <typename Source>
void BlockwiseLinearEstimator::serialize(const ColumnStats& stats, const Source& values,
                                         std::vector<std::uint8_t>* out) const {
  stats.serialize(out);
  const DividerU64 divider(stats.gcd);
  std::vector<std::uint64_t> block;
  block.reserve(512);
  std::vector<std::uint8_t> meta;
  bitpacker::BitPacker packer;
  values.for_each([&](std::uint64_t v) {
    block.push_back(divider.divide(v - stats.min_value));
    if (block.size() == 512) {
      write_blockwise_block(block, &packer, out, &meta);
      block.clear();
    }
  });
  if (!block.empty()) write_blockwise_block(block, &packer, out, &meta);
  packer.close(*out);
  out->insert(out->end(), meta.begin(), meta.end());
  const auto meta_len = static_cast<std::uint32_t>(meta.size());
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(meta_len >> (8 * i)));
}

// Appends a column values range of the values of `source` (two passes),
// encoded with the smallest of `codecs` (the first on a tie).
template <typename Source>
void serialize_u64_based_column_values(const Source& source, std::span<const CodecType> codecs,
                                       std::vector<std::uint8_t>* out) {
  StatsCollector stats_collector;
  BitpackedCodecEstimator bitpacked;
  LinearCodecEstimator linear;
  BlockwiseLinearEstimator blockwise;
  const bool use[3] = {
      std::find(codecs.begin(), codecs.end(), CodecType::Bitpacked) != codecs.end(),
      std::find(codecs.begin(), codecs.end(), CodecType::Linear) != codecs.end(),
      std::find(codecs.begin(), codecs.end(), CodecType::BlockwiseLinear) != codecs.end(),
  };
  source.for_each([&](std::uint64_t v) {
    stats_collector.collect(v);
    if (use[1]) linear.collect(v);
    if (use[2]) blockwise.collect(v);
  });
  linear.finalize();
  blockwise.finalize();
  const ColumnStats stats = stats_collector.stats();
  std::optional<CodecType> best;
  std::uint64_t best_size = 0;
  for (const CodecType codec : codecs) {
    std::optional<std::uint64_t> size;
    switch (codec) {
      case CodecType::Bitpacked: size = bitpacked.estimate(stats); break;
      case CodecType::Linear: size = linear.estimate(stats); break;
      case CodecType::BlockwiseLinear: size = blockwise.estimate(stats); break;
    }
    if (size && (!best || *size < best_size)) {
      best = codec;
      best_size = *size;
    }
  }
  if (!best) throw common::IoError(common::IoErrorKind::InvalidData, "No available applicable codec.");
  out->push_back(static_cast<std::uint8_t>(*best));
  switch (*best) {
    case CodecType::Bitpacked: bitpacked.serialize(stats, source, out); break;
    case CodecType::Linear: linear.serialize(stats, source, out); break;
    case CodecType::BlockwiseLinear: blockwise.serialize(stats, source, out); break;
  }
}

// Opens a column values range as a column of T (u64, u32, i64, f64, bool or
// DateTime). Throws InvalidData "Failed to read codec type" for an empty range
// or an unknown codec byte, and the codecs' errors.
template <typename T>
ColumnValuesPtr<T> load_u64_based_column_values(common::SharedBytes bytes);

}  // namespace scrivel::columnar
