// ColumnarWriter: collects the column values of one segment being written,
// then serializes them into a columnar file. Each value is appended to its
// column's operation log (column_operation.h) in a memory arena; strings and
// byte strings are interned per column. A column is a (name, type) pair;
// numerical columns choose I64, U64 or F64 from their values at serialization
// unless a type was forced.
//
// Documents must be recorded in increasing row order (the values of one row
// consecutively), and every row must be below the num_docs given to
// serialize(). One indexing thread owns a writer.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "scrivel/columnar/column_index.h"
#include "scrivel/columnar/column_operation.h"
#include "scrivel/columnar/column_type.h"
#include "scrivel/common/datetime.h"
#include "scrivel/common/io.h"
#include "scrivel/stacker/arena_hashmap.h"
#include "scrivel/stacker/expull.h"
#include "scrivel/stacker/shared_arena_hashmap.h"

namespace scrivel::columnar {

// Per-column state, stored by value in the arena hash maps.
struct ColumnWriter {
  Cardinality cardinality = Cardinality::Full;  // most general row shape so far
  bool has_last_doc = false;
  std::uint32_t last_doc = 0;                   // last row that received a value
  stacker::ExpUnrolledLinkedList values;        // the operation log

  template <typename V>
  void record(std::uint32_t doc, const V& value, stacker::MemoryArena* arena);
  // The shape once rows up to num_docs are accounted for.
  Cardinality get_cardinality(std::uint32_t num_docs) const;
};

struct CompatibleNumericalTypes {
  bool is_static = false;
  NumericalType static_type = NumericalType::I64;
  bool all_values_within_i64_range = true;
  bool all_values_within_u64_range = true;

  bool is_type_accepted(NumericalType type) const;
  NumericalType to_numerical_type() const;
};

struct NumericalColumnWriter {
  CompatibleNumericalTypes compatible_numerical_types;
  ColumnWriter column_writer;
};

struct StrOrBytesColumnWriter {
  std::uint32_t dictionary_id = 0;  // position in ColumnarWriter's dictionaries
  ColumnWriter column_writer;       // values are UnorderedIds
  bool sort_values_within_row = false;
};

// The distinct values of one column, numbered in order of first appearance.
struct DictionaryBuilder {
  stacker::SharedArenaHashMap dict;  // value -> UnorderedId, entries in the shared arena
  std::uint32_t get_or_allocate_id(std::span<const std::uint8_t> value, stacker::MemoryArena* arena);
};

class ColumnarWriter {
 public:
  ColumnarWriter() = default;

  void record_numerical(std::uint32_t doc, std::span<const std::uint8_t> column, NumericalValue value);
  void record_datetime(std::uint32_t doc, std::span<const std::uint8_t> column, common::DateTime value);
  void record_bool(std::uint32_t doc, std::span<const std::uint8_t> column, bool value);
  void record_ip_addr(std::uint32_t doc, std::span<const std::uint8_t> column, const Ipv6Addr& value);
  void record_str(std::uint32_t doc, std::span<const std::uint8_t> column, std::string_view value);
  void record_bytes(std::uint32_t doc, std::span<const std::uint8_t> column, std::span<const std::uint8_t> value);
  // Declares a column before any value; serialized even without values.
  void record_column_type(std::span<const std::uint8_t> column, ColumnType type, bool sort_values_within_row);

  // Bytes held: arena pages and hash-map buckets.
  std::uint64_t mem_usage() const;

  // Writes the columnar file of num_docs rows to `output` and flushes it; the
  // first I/O error is thrown. Columns whose name holds a 0x00 byte are left
  // out.
  void serialize(std::uint32_t num_docs, common::Write* output);

 private:
  StrOrBytesColumnWriter new_dictionary_column();
  void record_str_or_bytes(stacker::ArenaHashMap* map, std::uint32_t doc, std::span<const std::uint8_t> column,
                           std::span<const std::uint8_t> value);

  stacker::ArenaHashMap numerical_field_hash_map_;  // I64 / U64 / F64 columns
  stacker::ArenaHashMap datetime_field_hash_map_;
  stacker::ArenaHashMap bool_field_hash_map_;
  stacker::ArenaHashMap ip_addr_field_hash_map_;
  stacker::ArenaHashMap bytes_field_hash_map_;
  stacker::ArenaHashMap str_field_hash_map_;
  stacker::MemoryArena arena_;                     // operation logs and dictionary entries
  std::vector<DictionaryBuilder> dictionaries_;    // indexed by dictionary_id
  std::vector<std::uint8_t> log_buffer_;           // scratch for one column's log
  std::vector<std::uint64_t> u64_values_;          // scratch for one column's codes
};

}  // namespace scrivel::columnar
