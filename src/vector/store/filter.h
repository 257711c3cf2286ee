// MetadataFilter: the filter tree that restricts searches, counts and
// deletions to records whose metadata satisfies it.
//
// Field names name top-level members of the metadata object. A filter is
// decided in one of two ways that always agree:
// - evaluate_bitmap answers it from the metadata index as a bitmap of
//   slots, or says that the index cannot answer (which is not an empty
//   answer but a request to decide record by record);
// - matches decides it for one record's metadata (a record without metadata
//   is matched against DEFAULT_METADATA).
// For every record the index holds, slot ∈ evaluate_bitmap(f) exactly when
// matches(f, its metadata). To keep that true, both compare numbers as
// doubles (1 equals 1.0 here, unlike JsonValue's own ==), and a range with a
// NaN bound matches nothing.
//
// The bitmap answer assumes the index holds the metadata of every slot the
// caller will accept, and only that metadata: callers intersect the answer
// with the live slots, and re-index a slot only after removing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/types/json_value.h"
#include "src/types/roaring.h"
#include "src/vector/metadata/metadata_index.h"
#include "src/vector/store/slot_bits.h"

namespace ruvonex::vector::store {

class MetadataFilter {
 public:
  struct Eq {  // the member equals the value
    std::string field;
    types::JsonValue value;
  };
  struct Ne {  // the member is absent or does not equal the value
    std::string field;
    types::JsonValue value;
  };
  struct Gte {  // the member is a number ≥ bound
    std::string field;
    double bound;
  };
  struct Lt {  // the member is a number < bound
    std::string field;
    double bound;
  };
  struct Gt {  // the member is a number > bound
    std::string field;
    double bound;
  };
  struct Lte {  // the member is a number ≤ bound
    std::string field;
    double bound;
  };
  struct In {  // the member equals one of the values; an empty list matches nothing
    std::string field;
    std::vector<types::JsonValue> values;
  };
  struct Contains {  // the member is a string containing the needle's bytes
    std::string field;
    std::string needle;
  };
  struct And {  // every sub-filter holds; an empty list matches everything
    std::vector<MetadataFilter> filters;
  };
  struct Or {  // some sub-filter holds; an empty list matches nothing
    std::vector<MetadataFilter> filters;
  };
  // The sub-filter does not hold. Mind that Not(Not(x)) copies the inner Not
  // (one negation); a double negation is Not(MetadataFilter(Not(x))).
  struct Not {
    explicit Not(MetadataFilter inner);
    Not(const Not& other);
    Not(Not&&) noexcept = default;
    Not& operator=(const Not& other);
    Not& operator=(Not&&) noexcept = default;
    ~Not();

    std::unique_ptr<MetadataFilter> filter;  // never null
  };

  // Alternatives in this order.
  using Node = std::variant<Eq, Ne, Gte, Lt, Gt, Lte, In, Contains, And, Or, Not>;

  MetadataFilter(Eq node) : node_(std::move(node)) {}
  MetadataFilter(Ne node) : node_(std::move(node)) {}
  MetadataFilter(Gte node) : node_(std::move(node)) {}
  MetadataFilter(Lt node) : node_(std::move(node)) {}
  MetadataFilter(Gt node) : node_(std::move(node)) {}
  MetadataFilter(Lte node) : node_(std::move(node)) {}
  MetadataFilter(In node) : node_(std::move(node)) {}
  MetadataFilter(Contains node) : node_(std::move(node)) {}
  MetadataFilter(And node) : node_(std::move(node)) {}
  MetadataFilter(Or node) : node_(std::move(node)) {}
  MetadataFilter(Not node) : node_(std::move(node)) {}

  const Node& node() const noexcept { return node_; }

  // The slots whose indexed metadata satisfies the filter (a new bitmap the
  // caller owns), or nothing when the index cannot answer. Never fails.
  // The caller holds the index's lock shared. Given the table's slot count,
  // negations ($not, $ne, an empty $and) are answered too, as complements
  // within the slots below it; the answer may then hold slots without a
  // live record, which the caller drops as it drops deleted slots. Without
  // it they cannot be answered.
  std::optional<types::RoaringBitmap> evaluate_bitmap(
      const metadata::MetadataIndex& index,
      std::optional<std::uint32_t> slot_count = std::nullopt) const;

  // evaluate_bitmap's answer added to `slots`, without building the union
  // as a compressed bitmap: true when the index answers, and then `slots`
  // gained exactly the slots evaluate_bitmap returns; false when it cannot,
  // and then `slots` holds some part of the answer and is of no use. Never
  // fails. The caller holds the index's lock shared.
  // slot_count as for evaluate_bitmap.
  bool add_matching_slots(const metadata::MetadataIndex& index, SlotBits& slots,
                          std::optional<std::uint32_t> slot_count = std::nullopt) const;

  // The slots of evaluate_bitmap's answer appended to `out`, each once and
  // in no particular order, when the filter is one comparison the index
  // answers from bitmaps that share no slot (one value's, or those of a range
  // of values of one numeric field, a record holding one value per field)
  // and the answer has at most `limit` slots: true then. False, with `out`
  // as it was, for any other filter or a larger answer. Never fails but for
  // std::bad_alloc. The caller holds the index's lock shared.
  bool list_matching_slots(const metadata::MetadataIndex& index, std::vector<std::uint32_t>& out,
                           std::size_t limit) const;

  // Whether one record's metadata satisfies the filter. Never fails.
  bool matches(const types::JsonValue& metadata) const;

 private:
  Node node_;
};

// Equality of metadata values as filters see it: structural, except that
// two numbers are equal when their double values are (1 equals 1.0), also
// inside arrays and objects.
bool filter_values_equal(const types::JsonValue& a, const types::JsonValue& b) noexcept;

}  // namespace ruvonex::vector::store
