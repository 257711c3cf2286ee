// The record table as the storage engine's checkpoints read it.
#pragma once

#include "src/ruvo/record_source.h"
#include "src/vector/store/record_store.h"

namespace ruvonex::vector::store {

// Borrows the table; it must outlive the source. Each call reads under the
// table's own locks.
class RecordStoreSource final : public ruvo::RecordSource {
 public:
  explicit RecordStoreSource(const RecordStore& records) : records_(records) {}

  std::uint32_t slot_count() const override { return records_.slot_count(); }
  std::uint64_t live_count() const override { return records_.len(); }
  ruvo::Bitmap deleted_bitmap() const override { return records_.deleted_bitmap(); }
  void for_each_id(
      const std::function<void(std::string_view id, std::uint32_t slot)>& fn) const override {
    records_.for_each_id(fn);
  }
  void for_each_metadata(
      const std::function<void(std::uint32_t slot, const types::JsonValue& metadata)>& fn)
      const override {
    records_.for_each_metadata(fn);
  }
  void for_each_metadata_unless(
      const std::function<bool(std::uint32_t slot)>& taken,
      const std::function<void(std::uint32_t slot, const types::JsonValue& metadata)>& fn)
      const override {
    records_.for_each_metadata_unless(taken, fn);
  }
  void for_each_vector(
      std::span<const std::uint32_t> slots,
      const std::function<void(std::uint32_t slot, std::span<const float> vector)>& fn)
      const override;

 private:
  const RecordStore& records_;
};

}  // namespace ruvonex::vector::store
