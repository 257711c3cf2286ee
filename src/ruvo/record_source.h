// What a checkpoint reads from the store's record table.
//
// The store implements this over its own table; the storage engine never
// sees the table's type. Each call reads under the table's own locks, so
// the parts of one checkpoint may see the table at slightly different times,
// as the concurrent log-size checkpoint allows.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "src/ruvo/bitmap.h"
#include "src/types/json_value.h"

namespace ruvonex::ruvo {

class RecordSource {
 public:
  virtual ~RecordSource() = default;

  // Number of slots: live, tombstoned and empty alike.
  virtual std::uint32_t slot_count() const = 0;
  // Number of live records.
  virtual std::uint64_t live_count() const = 0;
  // A copy of the tombstoned-slot set.
  virtual Bitmap deleted_bitmap() const = 0;
  // Calls fn once per live id with its slot, in no particular order.
  virtual void for_each_id(
      const std::function<void(std::string_view id, std::uint32_t slot)>& fn) const = 0;
  // Calls fn for every occupied slot that has metadata, tombstoned slots
  // included, in ascending slot order.
  virtual void for_each_metadata(
      const std::function<void(std::uint32_t slot, const types::JsonValue& metadata)>& fn)
      const = 0;
  // As for_each_metadata, but each slot for which taken(slot) is true is
  // passed over: its metadata is not read and fn is not called for it.
  // taken may be asked about any slot that holds a record, with or without
  // metadata, in ascending slot order, and must not call into the source.
  virtual void for_each_metadata_unless(
      const std::function<bool(std::uint32_t slot)>& taken,
      const std::function<void(std::uint32_t slot, const types::JsonValue& metadata)>& fn) const {
    for_each_metadata([&](std::uint32_t slot, const types::JsonValue& metadata) {
      if (!taken(slot)) fn(slot, metadata);
    });
  }
  // Calls fn, in the order given, for each of slots that holds a record
  // (tombstoned or not) with that record's vector; other slots are skipped.
  virtual void for_each_vector(
      std::span<const std::uint32_t> slots,
      const std::function<void(std::uint32_t slot, std::span<const float> vector)>& fn)
      const = 0;
};

}  // namespace ruvonex::ruvo
