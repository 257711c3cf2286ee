/*
 * Merges the columns of several segments into one output, with rows either stacked segment after
 * segment or picked singly by a shuffled row order. merge_columnar checks the row order, groups
 * columns by name and category, settles one type per group and builds each merged column in a
 * buffer before the serializer gets it. Index, values and term ordinals are lazy sequences that
 * walk the sources in the same row order, which keeps values attached to their rows. They point at
 * their inputs, so the inputs must live until serialization is done.
 */
#include "scrivel/columnar/merge.h"

#include <algorithm>
#include <bit>
#include <map>
#include <queue>

#include "scrivel/columnar/column.h"
#include "scrivel/columnar/columnar_serializer.h"
#include "scrivel/columnar/columnar_writer.h"
#include "scrivel/columnar/compact_space.h"
#include "scrivel/columnar/u64_codecs.h"
#include "scrivel/common/panic.h"
#include "scrivel/sstable/writer.h"
#include "src/base/endian.h"

namespace scrivel::columnar {

using common::IoError;
using common::IoErrorKind;
using Buf = std::vector<std::uint8_t>;

// Stores the running end of each segment in merged row numbers: segments of 3 and 2 docs give 3,
// 5.
StackMergeOrder StackMergeOrder::stack(std::span<const std::shared_ptr<const ColumnarReader>> readers) {
  StackMergeOrder order;
  std::uint32_t sum = 0;
  for (const auto& reader : readers) {
    sum += reader->num_docs();
    order.cumulated_row_ids.push_back(sum);
  }
  return order;
}

// The last running end is the total under Stack. A shuffled order has one entry per merged row, so
// its length is the total.
std::uint32_t MergeRowOrder::num_rows() const {
  if (const auto* s = stack()) return s->cumulated_row_ids.empty() ? 0 : s->cumulated_row_ids.back();
  return static_cast<std::uint32_t>(shuffled()->new_row_id_to_old_row_id.size());
}

namespace {

// Calls visit(row) for each alive row, ascending, while it returns true.
template <typename F>
void for_each_alive(const common::ReadOnlyBitSet& alive, F&& visit) {
  for (std::size_t w = 0; w < alive.num_words(); ++w) {
    for (const std::uint32_t bit : alive.tinyset(w)) {
      const std::uint64_t row = w * 64 + bit;
      // The last 64-bit word can reach past the set's range, and such numbers are not rows.
      if (row >= alive.max_value()) return;
      if (!visit(static_cast<std::uint32_t>(row))) return;
    }
  }
}

// Value count of row r, for the shuffled sources.
std::uint32_t num_values(const ColumnIndex& index, std::uint32_t row) {
  const RowRange r = index.value_row_ids(row);
  // A range whose end lies before its start counts as no values, so the subtraction cannot wrap.
  return r.end > r.start ? r.end - r.start : 0;
}

// Finds the narrowest cardinality that fits the merged rows. The max and min calls rely on the
// order Full, Optional, Multivalued. Stack keeps all rows, so the widest input decides; under
// Shuffled, deletes can narrow a column, so the alive rows are examined.
Cardinality merged_cardinality(const std::vector<ColumnIndex>& columns, const MergeRowOrder& order) {
  Cardinality result = Cardinality::Full;
  if (order.stack()) {
    for (const ColumnIndex& c : columns) result = std::max(result, c.get_cardinality());
    return result;
  }
  const auto& bitsets = order.shuffled()->alive_bitsets;
  const std::size_t n = std::min(columns.size(), bitsets.size());
  for (std::size_t i = 0; i < n && result != Cardinality::Multivalued; ++i) {
    const ColumnIndex& c = columns[i];
    const Cardinality own = c.get_cardinality();
    // Without a bitset the segment has no deletes, so its declared cardinality stands.
    if (!bitsets[i]) {
      result = std::max(result, own);
      continue;
    }
    // Removing rows from a Full column leaves it Full, so no scan is needed.
    if (own == Cardinality::Full) continue;
    Cardinality seen = Cardinality::Full;
    for_each_alive(*bitsets[i], [&](std::uint32_t row) {
      const std::uint32_t count = num_values(c, row);
      const Cardinality here = count == 0 ? Cardinality::Optional : count == 1 ? Cardinality::Full : Cardinality::Multivalued;
      // A row never counts for more than the column's own cardinality, and the scan stops once
      // that is reached. A Multivalued column whose alive rows hold one value each comes out as
      // Full.
      seen = std::max(seen, std::min(here, own));
      return seen != own;
    });
    result = std::max(result, seen);
  }
  return result;
}

// Rows of segment i (Stack).
std::uint32_t segment_rows(const StackMergeOrder& s, std::size_t i) { return s.cumulated_row_ids[i] - s.offset(i); }

// Visits the merged numbers of the rows that have a value, in ascending order. Segments come in
// order and each adds its offset to its own row numbers, so a segment without the column still
// takes up its rows.
void stacked_rows_with_values(const std::vector<ColumnIndex>& columns, const StackMergeOrder& s, bool multivalued_allowed,
                              const std::function<void(std::uint32_t)>& visit) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::uint32_t offset = s.offset(i);
    const ColumnIndex& c = columns[i];
    switch (c.kind()) {
      case ColumnIndex::Kind::Empty: break;
      case ColumnIndex::Kind::Full:
        for (std::uint32_t r = 0; r < segment_rows(s, i); ++r) visit(offset + r);
        break;
      case ColumnIndex::Kind::Optional: {
        const OptionalIndex& rows = *c.optional_index();
        OptionalIndexSelectCursor cursor = rows.select_cursor();
        for (std::uint32_t k = 0; k < rows.num_non_null_docs(); ++k) visit(offset + cursor.select(k));
        break;
      }
      case ColumnIndex::Kind::Multivalued: {
        if (!multivalued_allowed) common::panic("No multivalued index is allowed when stacking column index");
        const MultiValueIndex& m = *c.multivalue_index();
        if (m.optional_index) {
          OptionalIndexSelectCursor cursor = m.optional_index->select_cursor();
          for (std::uint32_t k = 0; k < m.optional_index->num_non_null_docs(); ++k) visit(offset + cursor.select(k));
        } else {
          // Without an optional index there is one start offset per row plus a final end, so a row
          // has values when its offset is below the next. Offsets 0, 2, 2, 5 yield rows 0 and 2.
          // Testing r + 1 also copes with an empty offsets column, where num_vals() - 1 would
          // wrap.
          const auto& start = *m.start_index_column;
          for (std::uint32_t r = 0; r + 1 < start.num_vals(); ++r) {
            if (start.get_val(r) < start.get_val(r + 1)) visit(offset + r);
          }
        }
        break;
      }
    }
  }
}

}  // namespace

// Builds the merged index as a description to be run during serialization. For Full the
// cardinality is all that is set. Otherwise rows lists the merged rows with values, and
// Multivalued adds the start offsets of those rows. The closures hold pointers to columns and
// order, so both must outlive the result.
SerializableColumnIndex merge_column_index(const std::vector<ColumnIndex>& columns, const MergeRowOrder& order) {
  const Cardinality cardinality = merged_cardinality(columns, order);
  SerializableColumnIndex out;
  out.cardinality = cardinality;
  if (cardinality == Cardinality::Full) return out;
  const std::uint32_t num_rows = order.num_rows();
  const std::vector<ColumnIndex>* cols = &columns;
  if (const StackMergeOrder* s = order.stack()) {
    const bool multi = cardinality == Cardinality::Multivalued;
    out.rows = SerializableOptionalIndex{Iterable<std::uint32_t>([cols, s, multi](const auto& visit) {
                                           stacked_rows_with_values(*cols, *s, multi, visit);
                                         }),
                                         num_rows};
    if (multi) {
      // Yields a leading 0 and then the running total after each row with values, in the order in
      // which rows lists them. Rows without values are left out of both sequences, otherwise
      // offsets and rows would no longer pair up. Value counts 2, 0, 3 give rows 0, 2 and offsets
      // 0, 2, 5.
      out.start_offsets = Iterable<std::uint32_t>([cols, s](const auto& visit) {
        std::uint32_t total = 0;
        visit(0);
        auto add = [&](std::uint32_t count) {
          if (count == 0) return;
          total += count;
          visit(total);
        };
        for (std::size_t i = 0; i < cols->size(); ++i) {
          const ColumnIndex& c = (*cols)[i];
          switch (c.kind()) {
            case ColumnIndex::Kind::Empty: break;
            case ColumnIndex::Kind::Full:
              for (std::uint32_t r = 0; r < segment_rows(*s, i); ++r) add(1);
              break;
            case ColumnIndex::Kind::Optional:
              for (std::uint32_t k = 0; k < c.optional_index()->num_non_null_docs(); ++k) add(1);
              break;
            case ColumnIndex::Kind::Multivalued: {
              // The offsets run over the non-null rows if the column has an optional index and
              // over all rows if not. Both work here, because add drops zero counts.
              const auto& start = *c.multivalue_index()->start_index_column;
              for (std::uint32_t k = 0; k + 1 < start.num_vals(); ++k) add(start.get_val(k + 1) - start.get_val(k));
              break;
            }
          }
        }
      });
    }
    return out;
  }
  const ShuffleMergeOrder* sh = order.shuffled();
  out.rows = SerializableOptionalIndex{Iterable<std::uint32_t>([cols, sh](const auto& visit) {
                                         // n is the merged row number and grows for rows without a
                                         // value too.
                                         std::uint32_t n = 0;
                                         for (const RowAddr& a : sh->new_row_id_to_old_row_id) {
                                           if ((*cols)[a.segment_ord].has_value(a.row_id)) visit(n);
                                           ++n;
                                         }
                                       }),
                                       num_rows};
  if (cardinality == Cardinality::Multivalued) {
    out.start_offsets = Iterable<std::uint32_t>([cols, sh](const auto& visit) {
      std::uint32_t total = 0;
      visit(0);
      for (const RowAddr& a : sh->new_row_id_to_old_row_id) {
        const std::uint32_t count = num_values((*cols)[a.segment_ord], a.row_id);
        // Skipped for the same reason as in the stacked case: the offsets cover just the rows that
        // have values.
        if (count == 0) continue;
        total += count;
        visit(total);
      }
    });
  }
  return out;
}

// ---- Columnar merge ----

namespace {

// Columns with the same name and category are merged into one, which is why the three numerical
// types share a category. The numbering also sets the output order of columns that share a name.
enum class Category : std::uint8_t { Numerical = 0, Bytes = 1, Str = 2, Bool = 3, IpAddr = 4, DateTime = 5 };

Category category_of(ColumnType type) {
  switch (type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64: return Category::Numerical;
    case ColumnType::Bytes: return Category::Bytes;
    case ColumnType::Str: return Category::Str;
    case ColumnType::Bool: return Category::Bool;
    case ColumnType::IpAddr: return Category::IpAddr;
    case ColumnType::DateTime: return Category::DateTime;
  }
  return Category::Numerical;
}

// Orders groups by name bytes and then by category. The group map is walked in this order, so it
// is also the order in which columns reach the serializer.
struct GroupKey {
  std::vector<std::uint8_t> name;
  Category category;
  bool operator<(const GroupKey& o) const {
    if (bytes_less(name, o.name)) return true;
    if (bytes_less(o.name, name)) return false;
    return category < o.category;
  }
};

struct GroupedColumnsHandle {
  // One slot for each segment, empty where the segment lacks the column.
  std::vector<std::optional<DynamicColumnHandle>> columns;  // per segment
  std::optional<ColumnType> required_column_type;
};

// Bytes and string columns keep their index on the inner column of term ordinals. The returned
// reference points into column, which must stay alive while it is used.
const ColumnIndex& index_of(const DynamicColumn& column) {
  return std::visit(
      [](const auto& c) -> const ColumnIndex& {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, BytesColumn>) {
          return c.term_ord_column().index();
        } else if constexpr (std::is_same_v<C, StrColumn>) {
          return c.bytes_column().term_ord_column().index();
        } else {
          return c.index();
        }
      },
      column.variant());
}

std::uint32_t num_vals_of(const DynamicColumn& column) {
  return std::visit(
      [](const auto& c) -> std::uint32_t {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, BytesColumn>) {
          return c.term_ord_column().num_values();
        } else if constexpr (std::is_same_v<C, StrColumn>) {
          return c.bytes_column().term_ord_column().num_values();
        } else {
          return c.num_values();
        }
      },
      column.variant());
}

// Tells whether the column of this segment adds any value to the merged output. A column without
// values is empty under both orders. With deletes, a Full column needs one alive row, while other
// kinds are scanned until an alive row with a value turns up.
bool is_empty_after_merge(const DynamicColumn& column, std::size_t segment, const MergeRowOrder& order) {
  if (num_vals_of(column) == 0) return true;
  const ShuffleMergeOrder* sh = order.shuffled();
  // Under Stack, or when the segment has no bitset, all rows are kept, so the values found above
  // survive.
  if (!sh || segment >= sh->alive_bitsets.size() || !sh->alive_bitsets[segment]) return false;
  const common::ReadOnlyBitSet& alive = *sh->alive_bitsets[segment];
  const ColumnIndex& index = index_of(column);
  bool any = false;
  switch (index.kind()) {
    case ColumnIndex::Kind::Empty: return true;
    case ColumnIndex::Kind::Full: return alive.len() == 0;
    default:
      for_each_alive(alive, [&](std::uint32_t row) {
        any = index.has_value(row);
        return !any;
      });
      return !any;
  }
}

std::string type_debug(ColumnType t) { return std::string(column_type_name(t)); }

// The column's stored codes (the inverse of its typed view).
ColumnValuesPtr<std::uint64_t> to_u64_monotonic(const DynamicColumn& column) {
  // Merging codes instead of typed values lets one code path serve five column types. It needs all
  // segments to have the same type by then, since a code has one meaning per type. Address, bytes
  // and string columns have their own paths in merge_column, so reaching the panic is a
  // programming error.
  return std::visit(
      [](const auto& c) -> ColumnValuesPtr<std::uint64_t> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Column<std::uint64_t>>) {
          return c.values();
        } else if constexpr (std::is_same_v<C, Column<std::int64_t>> || std::is_same_v<C, Column<double>> ||
                             std::is_same_v<C, Column<bool>> || std::is_same_v<C, Column<common::DateTime>>) {
          using T = std::decay_t<decltype(c.values()->get_val(0))>;
          // T comes from get_val(0) inside decltype, which is not evaluated, so an empty column is
          // not read.
          return map_shared<ValueToStored<T>>(c.values());
        } else {
          common::panic("internal error: entered unreachable code");
        }
      },
      column.variant());
}

// Values of one segment at value position p, checked.
template <typename T>
T value_at(const ColumnValues<T>& values, std::uint32_t p) {
  // Positions come from the index, which is stored apart from the values, so the two may disagree
  // in damaged data.
  if (p >= values.num_vals()) throw IoError::invalid_data("a row reaches past its column's values");
  return values.get_val(p);
}

// The merged values of a column (Stack: segment after segment; Shuffled: per
// merged row, the values of its source row).
template <typename T>
Iterable<T> merged_values(const std::vector<ColumnIndex>* indexes, const std::vector<ColumnValuesPtr<T>>* values,
                          const MergeRowOrder* order) {
  // Captures pointers to the caller's vectors and can be run more than once, which the u128
  // serializer needs.
  return Iterable<T>([indexes, values, order](const auto& visit) {
    if (order->stack()) {
      for (const auto& v : *values) {
        // A null entry is a segment without this column, or one whose column has no surviving
        // values.
        if (!v) continue;
        // Stacking keeps rows in their old order, so the values can be copied straight through
        // without the index.
        for (std::uint32_t p = 0; p < v->num_vals(); ++p) visit(v->get_val(p));
      }
      return;
    }
    for (const RowAddr& a : order->shuffled()->new_row_id_to_old_row_id) {
      const auto& v = (*values)[a.segment_ord];
      if (!v) continue;
      // The rows are taken in the order used for the merged index, so the k-th value written is
      // the k-th the index counts.
      const RowRange r = (*indexes)[a.segment_ord].value_row_ids(a.row_id);
      for (std::uint32_t p = r.start; p < r.end; ++p) visit(value_at(*v, p));
    }
  });
}

void append_index_and_u64_values(const std::vector<ColumnIndex>& indexes, const Iterable<std::uint64_t>& values,
                                 const MergeRowOrder& order, Buf* out) {
  // The index comes first, then the values, and n last. The IP address branch of merge_column
  // writes the same layout with its own value format.
  const std::uint32_t n = serialize_column_index(merge_column_index(indexes, order), out);
  serialize_u64_based_column_values(values, COLUMN_VALUE_CODECS, out);
  ruvonex::base::append_le(out, n);
}

// Heap-merges sorted term streams; equal keys come out together.
class TermMerger {
 public:
  // All streams start in current_ with nothing read yet, so the first advance() loads the first
  // term of each.
  explicit TermMerger(std::vector<sstable::Streamer<sstable::VoidSSTable>> streams) : streams_(std::move(streams)) {
    for (std::size_t i = 0; i < streams_.size(); ++i) current_.push_back(i);
  }
  // Steps to the next distinct term. Only the streams on the previous term move, and they do so
  // while outside the heap, because a key that changed inside it would break the heap order.
  // Finished streams are not pushed back. With terms a, c in stream 0 and a, b in stream 1, the
  // calls yield a from both, b from 1, c from 0, then false.
  bool advance() {
    for (const std::size_t i : current_) {
      if (streams_[i].advance()) heap_.push(i);
    }
    current_.clear();
    if (heap_.empty()) return false;
    current_.push_back(heap_.top());
    heap_.pop();
    while (!heap_.empty() && std::ranges::equal(streams_[heap_.top()].key(), streams_[current_[0]].key())) {
      current_.push_back(heap_.top());
      heap_.pop();
    }
    std::sort(current_.begin(), current_.end());
    return true;
  }
  // Valid only after advance() has returned true.
  std::span<const std::uint8_t> key() const { return streams_[current_[0]].key(); }
  // (segment, old term ordinal) of the streams on the current term.
  std::vector<std::pair<std::size_t, std::uint64_t>> matching_segments() const {
    std::vector<std::pair<std::size_t, std::uint64_t>> out;
    for (const std::size_t i : current_) out.emplace_back(i, streams_[i].term_ord());
    return out;
  }

 private:
  // std::priority_queue puts the greatest element on top, so the comparison is reversed to bring
  // up the smallest key, and the lowest segment among equal keys.
  struct Greater {
    const TermMerger* self;
    bool operator()(std::size_t a, std::size_t b) const {
      const auto ka = self->streams_[a].key();
      const auto kb = self->streams_[b].key();
      if (bytes_less(kb, ka)) return true;
      if (bytes_less(ka, kb)) return false;
      return a > b;
    }
  };
  std::vector<sstable::Streamer<sstable::VoidSSTable>> streams_;  // one per segment
  // The comparator holds a pointer to this object, so a TermMerger must stay where it was built.
  std::priority_queue<std::size_t, std::vector<std::size_t>, Greater> heap_{Greater{this}};
  std::vector<std::size_t> current_;  // streams on the current term, ascending segment
};

// Merges the dictionaries first, which gives the mapping from old to new term ordinals, and then
// writes the ordinals through that mapping. The result is the dictionary, the index, the ordinals,
// n and finally the dictionary length. Under Shuffled, terms that no remaining row uses are left
// out.
void merge_bytes_or_str_column(const std::vector<ColumnIndex>& indexes, const std::vector<const BytesColumn*>& bytes,
                               const MergeRowOrder& order, Buf* out) {
  const std::size_t num_segments = bytes.size();
  // Indexed by segment and old ordinal; holds the ordinal in the merged dictionary.
  std::vector<std::vector<std::uint64_t>> new_ords(num_segments);
  std::vector<sstable::Streamer<sstable::VoidSSTable>> streams;
  for (std::size_t s = 0; s < num_segments; ++s) {
    if (bytes[s]) {
      const std::uint64_t terms = bytes[s]->num_terms();
      if (terms > 0xFFFFFFFFull) throw IoError::invalid_data("dictionary of " + std::to_string(terms) + " terms");
      new_ords[s].assign(terms, 0);
      streams.push_back(bytes[s]->dictionary().stream());
    } else {
      // An empty stream keeps stream numbers equal to segment numbers, on which the lookups by s
      // below depend.
      streams.push_back(sstable::Streamer<sstable::VoidSSTable>::empty());
    }
  }
  // Under Shuffled, the terms that alive rows use, per segment with deletes.
  std::vector<std::optional<common::BitSet>> term_bitsets(num_segments);
  if (const ShuffleMergeOrder* sh = order.shuffled()) {
    for (std::size_t s = 0; s < num_segments && s < sh->alive_bitsets.size(); ++s) {
      if (!bytes[s] || !sh->alive_bitsets[s]) continue;
      const auto terms = static_cast<std::uint32_t>(new_ords[s].size());
      common::BitSet used = common::BitSet::with_max_value(terms);
      const Column<std::uint64_t>& ords = bytes[s]->term_ord_column();
      for_each_alive(*sh->alive_bitsets[s], [&](std::uint32_t row) {
        const RowRange r = ords.index().value_row_ids(row);
        for (std::uint32_t p = r.start; p < r.end; ++p) {
          const std::uint64_t ord = value_at(*ords.values(), p);
          // Checked before the insert, since the set is sized to the dictionary.
          if (ord >= terms) throw IoError::invalid_data("term ordinal beyond its dictionary");
          used.insert(static_cast<std::uint32_t>(ord));
        }
        return true;
      });
      term_bitsets[s] = std::move(used);
    }
  }
  sstable::Writer<sstable::VoidSSTable, Buf> dictionary(Buf{});
  TermMerger merger(std::move(streams));
  std::uint64_t next_ord = 0;
  while (merger.advance()) {
    const auto matching = merger.matching_segments();
    bool present = true;
    if (order.shuffled()) {
      present = false;
      for (const auto& [s, old] : matching) {
        // One segment that still uses the term is enough to keep it. A segment without a bitset
        // has no deletes, so its terms are kept without a look at the rows.
        if (!term_bitsets[s] || (old < term_bitsets[s]->max_value() && term_bitsets[s]->contains(static_cast<std::uint32_t>(old)))) {
          present = true;
        }
      }
    }
    // Dropped terms take no ordinal, so the new ones have no holes. If only deleted rows use b
    // among a, b and c, then a becomes 0 and c becomes 1.
    if (!present) continue;
    dictionary.insert(merger.key(), sstable::VoidValue{});
    for (const auto& [s, old] : matching) {
      if (old >= new_ords[s].size()) throw IoError::invalid_data("term ordinal beyond its dictionary");
      new_ords[s][old] = next_ord;
    }
    ++next_ord;
  }
  *out = std::move(dictionary).finish();
  // The assignment above replaced the contents of out, so its size is the dictionary's length. It
  // has to be taken before the index and ordinals are appended.
  const auto m = static_cast<std::uint32_t>(out->size());

  const auto* segments = &bytes;
  const auto* mapping = &new_ords;
  const auto* row_order = &order;
  // Walks the rows in the same order as merged_values and replaces each ordinal on the way. Merged
  // terms keep their sorted order, so new ordinals still compare like the terms.
  const Iterable<std::uint64_t> remapped([segments, mapping, row_order](const auto& visit) {
    auto emit = [&](std::size_t s, std::uint64_t ord) {
      if (ord >= (*mapping)[s].size()) throw IoError::invalid_data("term ordinal beyond its dictionary");
      visit((*mapping)[s][ord]);
    };
    if (row_order->stack()) {
      for (std::size_t s = 0; s < segments->size(); ++s) {
        if (!(*segments)[s]) continue;
        const auto& values = *(*segments)[s]->term_ord_column().values();
        for (std::uint32_t p = 0; p < values.num_vals(); ++p) emit(s, values.get_val(p));
      }
      return;
    }
    for (const RowAddr& a : row_order->shuffled()->new_row_id_to_old_row_id) {
      const BytesColumn* column = (*segments)[a.segment_ord];
      if (!column) continue;
      const RowRange r = column->term_ord_column().index().value_row_ids(a.row_id);
      for (std::uint32_t p = r.start; p < r.end; ++p) emit(a.segment_ord, value_at(*column->term_ord_column().values(), p));
    }
  });
  append_index_and_u64_values(indexes, remapped, order, out);
  ruvonex::base::append_le(out, m);
}

// Chooses a type for numerical columns that disagree, from the bounds of each column and not from
// its single values. One negative minimum rules out u64 and one large u64 maximum rules out i64,
// so an I64 column with -1 next to a U64 column with 2^63 rules out both. A column of another type
// rules out both at once.
NumericalType merged_numerical_columns_type(const std::vector<std::optional<DynamicColumn>>& columns) {
  CompatibleNumericalTypes types;
  auto accept_i64 = [&](std::int64_t v) {
    if (v < 0) types.all_values_within_u64_range = false;
  };
  auto accept_u64 = [&](std::uint64_t v) {
    if (v >= static_cast<std::uint64_t>(INT64_MAX)) types.all_values_within_i64_range = false;
  };
  for (const auto& c : columns) {
    if (!c) continue;
    if (const auto* i = c->get<Column<std::int64_t>>()) {
      accept_i64(i->values()->min_value());
      accept_i64(i->values()->max_value());
    } else if (const auto* u = c->get<Column<std::uint64_t>>()) {
      accept_u64(u->values()->min_value());
      accept_u64(u->values()->max_value());
    } else {
      types.all_values_within_i64_range = false;
      types.all_values_within_u64_range = false;
    }
  }
  return types.to_numerical_type();
}

// Writes one merged column to out. The columns must already be of type, as merge_columnar
// arranges, because the typed accessors are used without a check.
void merge_column(ColumnType type, const std::vector<std::uint32_t>& num_docs, const std::vector<std::optional<DynamicColumn>>& columns,
                  const MergeRowOrder& order, Buf* out) {
  std::vector<ColumnIndex> indexes;
  for (std::size_t s = 0; s < columns.size(); ++s) {
    // A missing column is treated as one with no values for any of the segment's rows, so its rows
    // count as null and later segments keep their positions.
    indexes.push_back(columns[s] ? index_of(*columns[s]) : ColumnIndex::empty(num_docs[s]));
  }
  switch (type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
    case ColumnType::Bool:
    case ColumnType::DateTime: {
      std::vector<ColumnValuesPtr<std::uint64_t>> values;
      for (const auto& c : columns) values.push_back(c ? to_u64_monotonic(*c) : nullptr);
      append_index_and_u64_values(indexes, merged_values(&indexes, &values, &order), order, out);
      return;
    }
    case ColumnType::IpAddr: {
      std::vector<ColumnValuesPtr<Ipv6Addr>> values;
      for (const auto& c : columns) values.push_back(c ? c->get<Column<Ipv6Addr>>()->values() : nullptr);
      const Iterable<Ipv6Addr> ips = merged_values(&indexes, &values, &order);
      const std::uint32_t n = serialize_column_index(merge_column_index(indexes, order), out);
      // Converts while iterating and keeps no copy. It refers to ips, which outlives it here, and
      // the u128 serializer runs it twice: once to train the compact space and once to write the
      // codes.
      const Iterable<u128> as_u128([&ips](const auto& visit) { ips.for_each([&](const Ipv6Addr& ip) { visit(ip_to_u128(ip)); }); });
      serialize_u128_column_values(as_u128, out);
      ruvonex::base::append_le(out, n);
      return;
    }
    case ColumnType::Bytes:
    case ColumnType::Str: {
      std::vector<const BytesColumn*> bytes;
      for (const auto& c : columns) {
        if (!c) {
          bytes.push_back(nullptr);
        } else if (const auto* s = c->get<StrColumn>()) {
          bytes.push_back(&s->bytes_column());
        } else {
          bytes.push_back(c->get<BytesColumn>());
        }
      }
      merge_bytes_or_str_column(indexes, bytes, order, out);
      return;
    }
  }
}

}  // namespace

// Runs in stages: check the row order, collect the handles of each group, then open, type, coerce
// and write one group at a time. A required column is written even if no segment has values for
// it. Row orders or types that do not fit raise InvalidInput.
void merge_columnar(std::span<const std::shared_ptr<const ColumnarReader>> columnar_readers,
                    std::span<const std::pair<std::string, ColumnType>> required_columns, const MergeRowOrder& merge_row_order,
                    common::Write* output) {
  ColumnarSerializer serializer(output);
  std::vector<std::uint32_t> num_docs;
  for (const auto& r : columnar_readers) num_docs.push_back(r->num_docs());
  const std::size_t num_segments = columnar_readers.size();
  // The sources below index segments and rows by the row order without
  // further checks.
  if (const StackMergeOrder* stack = merge_row_order.stack()) {
    if (stack->cumulated_row_ids.size() != num_segments) {
      throw IoError(IoErrorKind::InvalidInput, "stacked row order for " + std::to_string(stack->cumulated_row_ids.size()) +
                                                   " segments, merging " + std::to_string(num_segments));
    }
    // Compares each running end and not just the total, since swapped segments could have the same
    // sum.
    std::uint32_t sum = 0;
    for (std::size_t s = 0; s < num_segments; ++s) {
      sum += num_docs[s];
      if (stack->cumulated_row_ids[s] != sum) throw IoError(IoErrorKind::InvalidInput, "stacked row order does not match the segments");
    }
  } else {
    for (const RowAddr& a : merge_row_order.shuffled()->new_row_id_to_old_row_id) {
      if (a.segment_ord >= num_segments || a.row_id >= num_docs[a.segment_ord]) {
        throw IoError(IoErrorKind::InvalidInput, "row order names row " + std::to_string(a.row_id) + " of segment " +
                                                     std::to_string(a.segment_ord) + ", which does not exist");
      }
    }
  }

  std::map<GroupKey, GroupedColumnsHandle> groups;
  // Finds or creates a group. New groups get a slot for each segment, so writing columns[s] below
  // stays in bounds.
  auto group = [&](GroupKey key) -> GroupedColumnsHandle& {
    auto [it, inserted] = groups.try_emplace(std::move(key));
    if (inserted) it->second.columns.resize(num_segments);
    return it->second;
  };
  for (const auto& [name, type] : required_columns) {
    GroupedColumnsHandle& g = group(GroupKey{{name.begin(), name.end()}, category_of(type)});
    // Naming a column twice with the same type is accepted. I64 and U64 under one name conflict,
    // because both would fix the type of the same group.
    if (g.required_column_type && *g.required_column_type != type) {
      throw IoError(IoErrorKind::InvalidInput, "Required column conflicts with another required column of the same type category.");
    }
    g.required_column_type = type;
  }
  for (std::size_t s = 0; s < num_segments; ++s) {
    for (auto& [name, handle] : columnar_readers[s]->iter_columns()) {
      group(GroupKey{{name.begin(), name.end()}, category_of(handle.column_type())}).columns[s] = handle;
    }
  }

  Buf column;
  for (const auto& [key, handles] : groups) {
    std::vector<std::optional<DynamicColumn>> columns(num_segments);
    bool any = false;
    for (std::size_t s = 0; s < num_segments; ++s) {
      if (!handles.columns[s]) continue;
      DynamicColumn opened = handles.columns[s]->open();
      // The slot stays empty, so the column counts as missing. It then has no say in the type: an
      // F64 column whose rows are all deleted does not turn an integer group into F64.
      if (is_empty_after_merge(opened, s, merge_row_order)) continue;
      columns[s] = std::move(opened);
      any = true;
    }
    // A group with no surviving values is left out unless the caller requires it.
    if (!handles.required_column_type && !any) continue;

    std::optional<ColumnType> output_type = handles.required_column_type;
    if (!output_type) {
      for (const auto& c : columns) {
        if (!c) continue;
        if (!output_type) {
          output_type = c->column_type();
        } else if (*output_type != c->column_type()) {
          // Only the numerical category holds more than one type, so a mismatch is settled by
          // numerical rules. All columns are examined at once, which is why the loop can stop
          // here.
          output_type = to_column_type(merged_numerical_columns_type(columns));
          break;
        }
      }
    }
    for (auto& c : columns) {
      if (!c) continue;
      if (key.category == Category::Numerical) {
        // The cast relies on NumericalType sharing its codes with the numerical ColumnType
        // entries. Coercion can fail when a required type cannot hold the values.
        auto coerced = c->coerce_numerical(static_cast<NumericalType>(to_code(*output_type)));
        if (!coerced) throw IoError(IoErrorKind::InvalidInput, "");
        c = std::move(*coerced);
      } else if (c->column_type() != *output_type) {
        throw IoError(IoErrorKind::InvalidInput, "Cannot coerce column of type `" + type_debug(c->column_type()) + "` to `" +
                                                     type_debug(*output_type) + "`");
      }
    }
    // The buffer is reused between groups, and most branches of merge_column append to it, so it
    // must be emptied first.
    column.clear();
    merge_column(*output_type, num_docs, columns, merge_row_order, &column);
    ColumnSerializer column_serializer = serializer.start_serialize_column(key.name, *output_type);
    column_serializer.write_all(column);
    column_serializer.finalize();
  }
  // The row count comes from the row order, so it is right even when no column was written.
  std::move(serializer).finalize(merge_row_order.num_rows());
}

}  // namespace scrivel::columnar
