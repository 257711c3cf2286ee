/*
 * Feeds a checkpoint the vectors of the slots it names, in the order given.
 */
#include "src/vector/store/record_source.h"

namespace ruvonex::vector::store {

void RecordStoreSource::for_each_vector(
    std::span<const std::uint32_t> slots,
    const std::function<void(std::uint32_t slot, std::span<const float> vector)>& fn) const {
  for (std::uint32_t slot : slots) {
    // Each slot is a separate table read, so no single lock spans the whole list.
    records_.with_vector_by_slot(slot, [&](std::span<const float> vector) {
      fn(slot, vector);
      return true;
    });
  }
}

}  // namespace ruvonex::vector::store
