// The column index: which rows (documents) of a segment have values in a
// column and where their values start in the value list.
//
//   cardinality byte: 0 Full (one value per row; position = row)
//                     1 Optional (optional index)
//                     2 Multivalued (V2: optional index of the rows with
//                       values | start offsets as u32 column values | u32 N,
//                       the optional index's length; V1: the start offsets of
//                       every row)
//
// Optional index: VInt num_rows | block bodies | u32 meta per body (block id
// | (rows - 1) << 16) | u16 meta count. Rows are grouped in blocks of 65,536;
// a block of n >= 5,120 rows is dense (1,024 mini-blocks of u64 bits + u16
// rank), otherwise sparse (n ascending u16 in-block ids).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "scrivel/columnar/column_type.h"
#include "scrivel/columnar/column_values.h"
#include "scrivel/common/shared_bytes.h"

namespace scrivel::columnar {

enum class Cardinality : std::uint8_t { Full = 0, Optional = 1, Multivalued = 2 };

inline constexpr std::uint32_t ELEMENTS_PER_BLOCK = 1u << 16;
inline constexpr std::uint32_t DENSE_BLOCK_THRESHOLD = 5120;
inline constexpr std::size_t DENSE_BLOCK_NUM_BYTES = 1024 * 10;

struct BlockMeta {
  std::uint32_t non_null_rows_before_block = 0;
  std::uint32_t start_byte_offset = 0;  // in block_data
  bool dense = false;
  std::uint16_t num_vals = 0;  // rows of a sparse block
};

class OptionalIndex;

// A forward-only rank -> row translation; ranks must not decrease.
class OptionalIndexSelectCursor {
 public:
  explicit OptionalIndexSelectCursor(const OptionalIndex* index) : optional_index_(index) {}
  std::uint32_t select(std::uint32_t rank);

 private:
  const OptionalIndex* optional_index_;
  std::uint32_t current_block_end_rank_ = 0;
  std::uint32_t block_doc_idx_start_ = 0;
  std::uint32_t num_null_rows_before_block_ = 0;  // holds the block's non_null_rows_before_block
  std::uint32_t current_block_id_ = 0;
  std::uint32_t dense_mini_block_ = 0;  // mini-block reached in a dense block
  bool located_ = false;
};

// The set of rows that have a value.
class OptionalIndex {
 public:
  // Throws IoError(InvalidData) for bytes that do not hold an index.
  static OptionalIndex open(common::SharedBytes bytes);

  std::uint32_t num_docs() const { return num_docs_; }
  std::uint32_t num_non_null_docs() const { return num_non_null_docs_; }
  bool contains(std::uint32_t row) const;
  // Rows with a value below `row`; num_non_null_docs for rows >= num_docs.
  std::uint32_t rank(std::uint32_t row) const;
  std::optional<std::uint32_t> rank_if_exists(std::uint32_t row) const;
  OptionalIndexSelectCursor select_cursor() const { return OptionalIndexSelectCursor(this); }
  // rank -> row without a cursor; rank below num_non_null_docs.
  std::uint32_t select(std::uint32_t rank) const;
  std::vector<std::uint32_t> iter_non_null_docs() const;

 private:
  friend class OptionalIndexSelectCursor;
  OptionalIndex(common::SharedBytes data, std::shared_ptr<const std::vector<BlockMeta>> metas, std::uint32_t num_docs,
                std::uint32_t num_non_null)
      : block_data_(std::move(data)), block_metas_(std::move(metas)), num_docs_(num_docs), num_non_null_docs_(num_non_null) {}
  const std::uint8_t* block_bytes(const BlockMeta& meta) const { return block_data_.data() + meta.start_byte_offset; }
  std::uint32_t select_in_block(const BlockMeta& meta, std::uint32_t block_id, std::uint32_t rank_in_block) const;

  common::SharedBytes block_data_;
  std::shared_ptr<const std::vector<BlockMeta>> block_metas_;
  std::uint32_t num_docs_;
  std::uint32_t num_non_null_docs_;
};

struct MultiValueIndex {
  Version version = Version::V2;
  std::optional<OptionalIndex> optional_index;  // V2 only
  ColumnValuesPtr<std::uint32_t> start_index_column;
};

class ColumnIndex {
 public:
  enum class Kind : std::uint8_t { Empty, Full, Optional, Multivalued };

  static ColumnIndex empty(std::uint32_t num_docs) { return ColumnIndex(Kind::Empty, num_docs); }
  static ColumnIndex full() { return ColumnIndex(Kind::Full, 0); }
  static ColumnIndex optional(OptionalIndex index);
  static ColumnIndex multivalued(MultiValueIndex index);

  Kind kind() const { return kind_; }
  Cardinality get_cardinality() const;
  const OptionalIndex* optional_index() const { return optional_ ? &*optional_ : nullptr; }
  const MultiValueIndex* multivalue_index() const { return multi_ ? &*multi_ : nullptr; }

  // Rows covered, given the number of values of the column (a full index
  // has one row per value).
  std::uint32_t num_docs(std::uint32_t num_vals) const;
  RowRange value_row_ids(std::uint32_t row) const;
  bool has_value(std::uint32_t row) const;
  RowRange docid_range_to_rowids(RowRange rows) const;
  // Ascending value positions in the values of rows doc_id_start and above
  // become the ascending, distinct rows that own them.
  void select_batch_in_place(std::uint32_t doc_id_start, std::vector<std::uint32_t>* positions) const;

 private:
  ColumnIndex(Kind kind, std::uint32_t num_docs) : kind_(kind), empty_num_docs_(num_docs) {}
  Kind kind_;
  std::uint32_t empty_num_docs_;
  std::optional<OptionalIndex> optional_;
  std::optional<MultiValueIndex> multi_;
};

// Throws IoError: UnexpectedEof "Failed to deserialize column index. Empty
// buffer." for no bytes, InvalidData "Invalid data" for a code of 3 or more,
// InvalidData for truncated bodies, and the start column's loader errors.
ColumnIndex open_column_index(common::SharedBytes bytes, Version version);

// The write-side description of an index.
struct SerializableOptionalIndex {
  Iterable<std::uint32_t> non_null_row_ids;  // ascending
  std::uint32_t num_rows;
};
struct SerializableColumnIndex {
  Cardinality cardinality = Cardinality::Full;
  std::optional<SerializableOptionalIndex> rows;  // Optional; Multivalued: rows with values
  std::optional<Iterable<std::uint32_t>> start_offsets;  // Multivalued: 0, then running value counts
};

// Appends the index; returns its length, the code byte included.
std::uint32_t serialize_column_index(const SerializableColumnIndex& index, std::vector<std::uint8_t>* out);
void serialize_optional_index_block(std::span<const std::uint16_t> in_block_ids, std::vector<std::uint8_t>* out);

}  // namespace scrivel::columnar
