/*
 * Buffers typed values per column in memory and writes them out as one columnar file. A record
 * call updates a small column record in the hash map of its type family and appends to that
 * column's log in the shared arena: a marker when a new doc starts, then the value. Strings and
 * bytes go through a per-column dictionary, and their logs hold ids. serialize collects the
 * columns of the six maps, sorts them by name and type, replays their logs into index and values,
 * and hands the bytes to ColumnarSerializer. Docs of a column must be recorded in nondecreasing
 * order.
 */
#include "scrivel/columnar/columnar_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "scrivel/columnar/columnar_serializer.h"
#include "scrivel/columnar/compact_space.h"
#include "scrivel/columnar/u64_codecs.h"
#include "scrivel/common/num_mapping.h"
#include "scrivel/sstable/writer.h"
#include "src/base/bytes.h"
#include "src/base/endian.h"

namespace scrivel::columnar {

using stacker::ArenaHashMap;
using stacker::MemoryArena;
using Buf = std::vector<std::uint8_t>;

std::string NumericalValue::debug() const {
  switch (type_) {
    case NumericalType::I64: return "I64(" + std::to_string(as_i64()) + ")";
    case NumericalType::U64: return "U64(" + std::to_string(as_u64()) + ")";
    case NumericalType::F64: {
      const double v = as_f64();
      char buf[64];
      const auto res = std::to_chars(buf, buf + sizeof buf, v);
      std::string text(buf, res.ptr);
      // The shortest text can look like an integer, so 3 becomes F64(3.0); 1e+30 already has an
      // exponent, and inf and nan are left alone.
      if (std::isfinite(v) && text.find_first_of(".eE") == std::string::npos) text += ".0";
      return "F64(" + text + ")";
    }
  }
  return "?";
}

// ---- Column writers ----

template <typename V>
void ColumnWriter::record(std::uint32_t doc, const V& value, MemoryArena* arena) {
  auto log = stacker::writer(&values, arena);
  // The doc expected next if no row is skipped, in 64 bits so that last_doc 0xFFFFFFFF gives 2^32
  // instead of wrapping to 0.
  const std::uint64_t expected = has_last_doc ? static_cast<std::uint64_t>(last_doc) + 1 : 0;
  if (doc >= expected) {
    // Docs 0, 1, 3: at 3 the expected doc is 2, so a row was skipped and Full becomes Optional. A
    // later gap does not lower Multivalued back to Optional.
    if (doc > expected && cardinality == Cardinality::Full) cardinality = Cardinality::Optional;
    has_last_doc = true;
    last_doc = doc;
    log.extend_from_slice(encode_new_doc(doc).as_slice());
  } else {
    // A repeated doc writes no marker, so its value joins the current row. A smaller doc would
    // take this branch too and land in the last doc's row, hence the ordering rule.
    cardinality = Cardinality::Multivalued;
  }
  log.extend_from_slice(encode_value(value).as_slice());
}

Cardinality ColumnWriter::get_cardinality(std::uint32_t num_docs) const {
  const std::uint64_t expected = has_last_doc ? static_cast<std::uint64_t>(last_doc) + 1 : 0;
  // Rows after the last recorded doc count as gaps: with last_doc 2 and 5 rows, 5 > 3 makes a Full
  // column Optional. The stored cardinality is left as it was.
  if (num_docs > expected && cardinality == Cardinality::Full) return Cardinality::Optional;
  return cardinality;
}

bool CompatibleNumericalTypes::is_type_accepted(NumericalType type) const {
  if (is_static) return type == static_type;
  switch (type) {
    case NumericalType::I64: return all_values_within_i64_range;
    case NumericalType::U64: return all_values_within_u64_range;
    case NumericalType::F64: return true;
  }
  return false;
}

// Prefers I64, then U64, then F64. Recording -1 and 2^63 clears both range flags, so the column
// becomes F64.
NumericalType CompatibleNumericalTypes::to_numerical_type() const {
  if (is_static) return static_type;
  if (all_values_within_i64_range) return NumericalType::I64;
  if (all_values_within_u64_range) return NumericalType::U64;
  return NumericalType::F64;
}

// Ids count up from 0 in order of first sight: "b", "a", "b" get 0, 1, 0. The length is read
// before the call, because it is the new id only while the value is not yet inserted.
std::uint32_t DictionaryBuilder::get_or_allocate_id(std::span<const std::uint8_t> value, MemoryArena* arena) {
  const auto next_id = static_cast<std::uint32_t>(dict.len());
  return dict.mutate_or_create<std::uint32_t>(value, arena, [next_id](std::optional<std::uint32_t> id) {
    return id ? *id : next_id;
  });
}

// ---- Recording ----

void ColumnarWriter::record_numerical(std::uint32_t doc, std::span<const std::uint8_t> column, NumericalValue value) {
  // The callback gets the stored record, or nothing for a new column, and returns the record to
  // store; changes to the local copy alone would be lost.
  numerical_field_hash_map_.mutate_or_create<NumericalColumnWriter>(column, [&](std::optional<NumericalColumnWriter> w) {
    NumericalColumnWriter writer = w.value_or(NumericalColumnWriter{});
    CompatibleNumericalTypes& types = writer.compatible_numerical_types;
    if (types.is_static) {
      // A forced column refuses other types before anything reaches its log.
      if (value.numerical_type() != types.static_type) {
        common::panic("Input type forbidden. This column has been forced to type " +
                      std::string(numerical_type_name(types.static_type)) + ", received " + value.debug());
      }
    } else {
      // The flags are only cleared here, never set: a negative I64 rules out U64, a large U64
      // rules out I64, and an F64 value rules out both.
      switch (value.numerical_type()) {
        case NumericalType::I64:
          if (value.as_i64() < 0) types.all_values_within_u64_range = false;
          break;
        case NumericalType::U64:
          if (value.as_u64() >= static_cast<std::uint64_t>(INT64_MAX)) types.all_values_within_i64_range = false;
          break;
        case NumericalType::F64:
          types.all_values_within_i64_range = false;
          types.all_values_within_u64_range = false;
          break;
      }
    }
    writer.column_writer.record(doc, value, &arena_);
    return writer;
  });
}

void ColumnarWriter::record_datetime(std::uint32_t doc, std::span<const std::uint8_t> column, common::DateTime value) {
  datetime_field_hash_map_.mutate_or_create<ColumnWriter>(column, [&](std::optional<ColumnWriter> w) {
    ColumnWriter writer = w.value_or(ColumnWriter{});
    // Dates are logged as I64 nanoseconds, which lets serialize replay them through the numerical
    // path with target I64.
    writer.record(doc, NumericalValue::from_i64(value.into_timestamp_nanos()), &arena_);
    return writer;
  });
}

void ColumnarWriter::record_bool(std::uint32_t doc, std::span<const std::uint8_t> column, bool value) {
  bool_field_hash_map_.mutate_or_create<ColumnWriter>(column, [&](std::optional<ColumnWriter> w) {
    ColumnWriter writer = w.value_or(ColumnWriter{});
    writer.record(doc, value, &arena_);
    return writer;
  });
}

void ColumnarWriter::record_ip_addr(std::uint32_t doc, std::span<const std::uint8_t> column, const Ipv6Addr& value) {
  ip_addr_field_hash_map_.mutate_or_create<ColumnWriter>(column, [&](std::optional<ColumnWriter> w) {
    ColumnWriter writer = w.value_or(ColumnWriter{});
    writer.record(doc, value, &arena_);
    return writer;
  });
}

StrOrBytesColumnWriter ColumnarWriter::new_dictionary_column() {
  StrOrBytesColumnWriter writer;
  // The id is the index the new dictionary is about to take. An index stays valid when
  // dictionaries_ grows.
  writer.dictionary_id = static_cast<std::uint32_t>(dictionaries_.size());
  dictionaries_.emplace_back();
  return writer;
}

void ColumnarWriter::record_str_or_bytes(ArenaHashMap* map, std::uint32_t doc, std::span<const std::uint8_t> column,
                                         std::span<const std::uint8_t> value) {
  map->mutate_or_create<StrOrBytesColumnWriter>(column, [&](std::optional<StrOrBytesColumnWriter> w) {
    StrOrBytesColumnWriter writer = w ? *w : new_dictionary_column();
    // The log gets the id, since a term's sorted rank is unknown until the last value is in. A
    // repeated term adds no dictionary entry.
    const std::uint32_t id = dictionaries_[writer.dictionary_id].get_or_allocate_id(value, &arena_);
    writer.column_writer.record(doc, id, &arena_);
    return writer;
  });
}

void ColumnarWriter::record_str(std::uint32_t doc, std::span<const std::uint8_t> column, std::string_view value) {
  record_str_or_bytes(&str_field_hash_map_, doc, column,
                      ruvonex::base::bytes_of(value));
}

void ColumnarWriter::record_bytes(std::uint32_t doc, std::span<const std::uint8_t> column,
                                  std::span<const std::uint8_t> value) {
  record_str_or_bytes(&bytes_field_hash_map_, doc, column, value);
}

void ColumnarWriter::record_column_type(std::span<const std::uint8_t> column, ColumnType type, bool sort_values_within_row) {
  // Creates an empty column so that it is written even without values; an existing one is returned
  // unchanged.
  auto create = [](ArenaHashMap* map, std::span<const std::uint8_t> name) {
    map->mutate_or_create<ColumnWriter>(name, [](std::optional<ColumnWriter> w) { return w.value_or(ColumnWriter{}); });
  };
  switch (type) {
    case ColumnType::Bytes:
    case ColumnType::Str: {
      ArenaHashMap* map = type == ColumnType::Str ? &str_field_hash_map_ : &bytes_field_hash_map_;
      map->mutate_or_create<StrOrBytesColumnWriter>(column, [&](std::optional<StrOrBytesColumnWriter> w) {
        StrOrBytesColumnWriter writer = w ? *w : new_dictionary_column();
        writer.sort_values_within_row = sort_values_within_row;
        return writer;
      });
      break;
    }
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64: {
      // Relies on the numerical types having the same codes in ColumnType and NumericalType.
      const auto numerical = static_cast<NumericalType>(to_code(type));
      numerical_field_hash_map_.mutate_or_create<NumericalColumnWriter>(column, [&](std::optional<NumericalColumnWriter> w) {
        NumericalColumnWriter writer = w.value_or(NumericalColumnWriter{});
        // Earlier values must fit: after -1, forcing U64 panics, while F64 is accepted and
        // numerical_code converts the value later. A column already forced accepts only its own
        // type again.
        if (!writer.compatible_numerical_types.is_type_accepted(numerical)) {
          common::panic("internal error: the column's values do not fit the forced type " +
                        std::string(numerical_type_name(numerical)));
        }
        writer.compatible_numerical_types.is_static = true;
        writer.compatible_numerical_types.static_type = numerical;
        return writer;
      });
      break;
    }
    case ColumnType::Bool: create(&bool_field_hash_map_, column); break;
    case ColumnType::IpAddr: create(&ip_addr_field_hash_map_, column); break;
    case ColumnType::DateTime: create(&datetime_field_hash_map_, column); break;
  }
}

// The arena is shared by the logs and the dictionaries and is counted once; the maps and
// dictionaries add what they report themselves.
std::uint64_t ColumnarWriter::mem_usage() const {
  std::uint64_t total = arena_.mem_usage();
  for (const ArenaHashMap* map : {&numerical_field_hash_map_, &datetime_field_hash_map_, &bool_field_hash_map_,
                                  &ip_addr_field_hash_map_, &bytes_field_hash_map_, &str_field_hash_map_}) {
    total += map->mem_usage();
  }
  for (const DictionaryBuilder& d : dictionaries_) total += d.dict.mem_usage();
  return total;
}

// ---- Serialization ----

namespace {

// The index builders' state for one column.
struct IndexBuilders {
  std::vector<std::uint32_t> docs;           // Optional: rows with a value; Multivalued: rows with values
  std::vector<std::uint32_t> start_offsets;  // Multivalued
  std::uint32_t total_num_vals_seen = 0;
  std::uint32_t current_row = 0;
  bool current_row_has_value = false;

  void clear() {
    docs.clear();
    start_offsets.clear();
    total_num_vals_seen = 0;
    current_row = 0;
    current_row_has_value = false;
  }
};

// Feeds the log to the index builder of `cardinality`, calling on_value for
// every value in log order.
template <typename V, typename F>
void consume_operations(std::span<const std::uint8_t> log, Cardinality cardinality, IndexBuilders* b, F&& on_value) {
  b->clear();
  OperationIterator<V> ops(log);
  bool is_new_doc = false;
  std::uint32_t doc = 0;
  V value{};
  // A log of doc 1 with a, b and doc 4 with c, read as Multivalued, gives docs {1, 4} and
  // start_offsets {0, 2, 3}. For Optional the marker alone suffices, as a marked doc has one
  // value; for Full neither list is filled.
  while (ops.next(&is_new_doc, &doc, &value)) {
    if (is_new_doc) {
      if (cardinality == Cardinality::Optional) b->docs.push_back(doc);
      b->current_row = doc;
      b->current_row_has_value = false;
      continue;
    }
    if (cardinality == Cardinality::Multivalued) {
      if (!b->current_row_has_value) {
        b->docs.push_back(b->current_row);
        b->start_offsets.push_back(b->total_num_vals_seen);
        b->current_row_has_value = true;
      }
      ++b->total_num_vals_seen;
    }
    on_value(value);
  }
  // The closing offset ends the last row, so entry i spans start_offsets[i] to start_offsets[i +
  // 1] with no special case.
  if (cardinality == Cardinality::Multivalued) b->start_offsets.push_back(b->total_num_vals_seen);
}

// [index | values | u32 index length] of a u64-based column.
void write_u64_column(Cardinality cardinality, std::uint32_t num_docs, const IndexBuilders& b,
                      std::span<const std::uint64_t> codes, Buf* out) {
  SerializableColumnIndex index;
  index.cardinality = cardinality;
  // Multivalued needs the rows too, because start_offsets has entries only for rows with values.
  if (cardinality != Cardinality::Full) {
    index.rows = SerializableOptionalIndex{Iterable<std::uint32_t>::from_span(b.docs), num_docs};
  }
  if (cardinality == Cardinality::Multivalued) index.start_offsets = Iterable<std::uint32_t>::from_span(b.start_offsets);
  // Output is appended, so bytes already in out, such as a dictionary, stay in front.
  const std::uint32_t n = serialize_column_index(index, out);
  serialize_u64_based_column_values(SpanIterable<std::uint64_t>(codes), COLUMN_VALUE_CODECS, out);
  ruvonex::base::append_le(out, n);
}

// Turns a logged value into the code of the column's final type. An F64 value under an integer
// target leaves the switch and panics; the type selection rules that out. Integers become doubles
// under an F64 target, so 2^53 + 1 is stored as 2^53.
std::uint64_t numerical_code(const NumericalValue& v, NumericalType target) {
  switch (target) {
    case NumericalType::I64:
      if (v.numerical_type() == NumericalType::F64) break;
      return common::i64_to_u64(v.as_i64());
    case NumericalType::U64:
      if (v.numerical_type() == NumericalType::F64) break;
      return v.as_u64();
    case NumericalType::F64:
      switch (v.numerical_type()) {
        case NumericalType::I64: return common::f64_to_u64(static_cast<double>(v.as_i64()));
        case NumericalType::U64: return common::f64_to_u64(static_cast<double>(v.as_u64()));
        case NumericalType::F64: return common::f64_to_u64(v.as_f64());
      }
  }
  common::panic("internal error: entered unreachable code");
}

struct ColumnEntry {
  std::vector<std::uint8_t> name;
  ColumnType type;
  const ArenaHashMap* map;
  stacker::Addr addr;  // of the column writer record
};

}  // namespace

void ColumnarWriter::serialize(std::uint32_t num_docs, common::Write* output) {
  std::vector<ColumnEntry> entries;
  auto collect = [&](const ArenaHashMap& map, std::optional<ColumnType> type) {
    map.for_each([&](common::Bytes key, stacker::Addr addr) {
      // The numerical type is settled here from the flags of all recorded values, or from the
      // forced type.
      ColumnType t = type ? *type
                          : to_column_type(map.read<NumericalColumnWriter>(addr).compatible_numerical_types.to_numerical_type());
      entries.push_back(ColumnEntry{{key.begin(), key.end()}, t, &map, addr});
    });
  };
  collect(numerical_field_hash_map_, std::nullopt);
  collect(datetime_field_hash_map_, ColumnType::DateTime);
  collect(bool_field_hash_map_, ColumnType::Bool);
  collect(ip_addr_field_hash_map_, ColumnType::IpAddr);
  collect(bytes_field_hash_map_, ColumnType::Bytes);
  collect(str_field_hash_map_, ColumnType::Str);
  // The directory takes keys in strictly increasing order. Names are unique within a map and the
  // types of the maps do not overlap, so no two entries tie.
  std::sort(entries.begin(), entries.end(), [](const ColumnEntry& a, const ColumnEntry& b) {
    if (bytes_less(a.name, b.name)) return true;
    if (bytes_less(b.name, a.name)) return false;
    return a.type < b.type;
  });

  ColumnarSerializer serializer(output);
  IndexBuilders builders;
  Buf column;
  for (const ColumnEntry& entry : entries) {
    // Zero separates name from type code in a key, so a column whose name contains one is left out
    // of the file, without an error.
    if (std::find(entry.name.begin(), entry.name.end(), 0) != entry.name.end()) continue;
    column.clear();
    u64_values_.clear();
    switch (entry.type) {
      case ColumnType::I64:
      case ColumnType::U64:
      case ColumnType::F64:
      case ColumnType::DateTime: {
        const bool is_date = entry.type == ColumnType::DateTime;
        // The date map stores plain ColumnWriter records and the numerical map wraps them; a
        // record must be read back as the type it was stored as.
        const ColumnWriter cw = is_date ? entry.map->read<ColumnWriter>(entry.addr)
                                        : entry.map->read<NumericalColumnWriter>(entry.addr).column_writer;
        const NumericalType target = is_date ? NumericalType::I64 : static_cast<NumericalType>(to_code(entry.type));
        const Cardinality cardinality = cw.get_cardinality(num_docs);
        log_buffer_.clear();
        cw.values.read_to_end(arena_, &log_buffer_);
        consume_operations<NumericalValue>(log_buffer_, cardinality, &builders, [&](const NumericalValue& v) {
          u64_values_.push_back(numerical_code(v, target));
        });
        write_u64_column(cardinality, num_docs, builders, u64_values_, &column);
        break;
      }
      case ColumnType::Bool: {
        const ColumnWriter cw = entry.map->read<ColumnWriter>(entry.addr);
        const Cardinality cardinality = cw.get_cardinality(num_docs);
        log_buffer_.clear();
        cw.values.read_to_end(arena_, &log_buffer_);
        consume_operations<bool>(log_buffer_, cardinality, &builders, [&](bool v) { u64_values_.push_back(v ? 1 : 0); });
        write_u64_column(cardinality, num_docs, builders, u64_values_, &column);
        break;
      }
      case ColumnType::IpAddr: {
        const ColumnWriter cw = entry.map->read<ColumnWriter>(entry.addr);
        const Cardinality cardinality = cw.get_cardinality(num_docs);
        log_buffer_.clear();
        cw.values.read_to_end(arena_, &log_buffer_);
        // 128-bit values do not fit u64_values_, so this case repeats the steps of
        // write_u64_column with its own value serializer.
        std::vector<u128> ips;
        consume_operations<Ipv6Addr>(log_buffer_, cardinality, &builders, [&](const Ipv6Addr& v) { ips.push_back(ip_to_u128(v)); });
        SerializableColumnIndex index;
        index.cardinality = cardinality;
        if (cardinality != Cardinality::Full) {
          index.rows = SerializableOptionalIndex{Iterable<std::uint32_t>::from_span(builders.docs), num_docs};
        }
        if (cardinality == Cardinality::Multivalued) {
          index.start_offsets = Iterable<std::uint32_t>::from_span(builders.start_offsets);
        }
        const std::uint32_t n = serialize_column_index(index, &column);
        struct Source {
          const std::vector<u128>* values;
          void for_each(const std::function<void(u128)>& visit) const {
            for (const u128 v : *values) visit(v);
          }
        };
        serialize_u128_column_values(Source{&ips}, &column);
        ruvonex::base::append_le(&column, n);
        break;
      }
      case ColumnType::Bytes:
      case ColumnType::Str: {
        const auto writer = entry.map->read<StrOrBytesColumnWriter>(entry.addr);
        const ColumnWriter& cw = writer.column_writer;
        const Cardinality cardinality = cw.get_cardinality(num_docs);
        // The dictionary, sorted; unordered_to_ord maps ids to ranks.
        std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>> terms;
        // Terms "b" (id 0) and "a" (id 1) sort to a, b, which makes unordered_to_ord {1, 0};
        // logged ids 0, 1, 0 then become 1, 0, 1.
        dictionaries_[writer.dictionary_id].dict.for_each(arena_, [&](common::Bytes key, stacker::Addr addr) {
          terms.emplace_back(std::vector<std::uint8_t>(key.begin(), key.end()), arena_.read<std::uint32_t>(addr));
        });
        std::sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return bytes_less(a.first, b.first); });
        std::vector<std::uint32_t> unordered_to_ord(terms.size());
        sstable::Writer<sstable::VoidSSTable, Buf> dictionary(Buf{});
        for (std::uint32_t ord = 0; ord < terms.size(); ++ord) {
          dictionary.insert(terms[ord].first, sstable::VoidValue{});
          if (terms[ord].second >= unordered_to_ord.size()) common::panic("unordered id outside the dictionary");
          unordered_to_ord[terms[ord].second] = ord;
        }
        // Replaces the buffer, so the dictionary comes first; index, values, index length and
        // finally the dictionary length m follow.
        column = std::move(dictionary).finish();
        const auto m = static_cast<std::uint32_t>(column.size());
        log_buffer_.clear();
        cw.values.read_to_end(arena_, &log_buffer_);
        consume_operations<std::uint32_t>(log_buffer_, cardinality, &builders, [&](std::uint32_t id) {
          if (id >= unordered_to_ord.size()) common::panic("unordered id outside the dictionary");
          u64_values_.push_back(unordered_to_ord[id]);
        });
        // Ranks follow byte order, so sorting ordinals sorts the terms. Offsets {0, 2, 3} and
        // values {1, 0, 1} give {0, 1, 1}; duplicates are kept and rows do not mix.
        if (cardinality == Cardinality::Multivalued && writer.sort_values_within_row) {
          for (std::size_t i = 0; i + 1 < builders.start_offsets.size(); ++i) {
            std::sort(u64_values_.begin() + builders.start_offsets[i], u64_values_.begin() + builders.start_offsets[i + 1]);
          }
        }
        write_u64_column(cardinality, num_docs, builders, u64_values_, &column);
        ruvonex::base::append_le(&column, m);
        break;
      }
    }
    // The start call takes the key and the offset before the bytes are written, and finalize files
    // the range after them, so the order of these calls is fixed.
    ColumnSerializer column_serializer = serializer.start_serialize_column(entry.name, entry.type);
    column_serializer.write_all(column);
    column_serializer.finalize();
  }
  std::move(serializer).finalize(num_docs);
}

// The template body is in this file, so other files can link only the value types instantiated
// here; a new type needs its own line.
template void ColumnWriter::record(std::uint32_t, const std::uint32_t&, MemoryArena*);
template void ColumnWriter::record(std::uint32_t, const bool&, MemoryArena*);
template void ColumnWriter::record(std::uint32_t, const Ipv6Addr&, MemoryArena*);
template void ColumnWriter::record(std::uint32_t, const NumericalValue&, MemoryArena*);

}  // namespace scrivel::columnar
