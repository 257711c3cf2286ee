// Collects the field norms of a segment being written: one id byte per
// document for every field that records norms (indexed, with field norms on;
// facet and JSON object fields never do), in document order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "scrivel/schema/field.h"
#include "scrivel/schema/schema.h"

namespace scrivel::fieldnorm {

class FieldNormsWriter {
 public:
  // The fields that record norms, in increasing field id order.
  static std::vector<schema::Field> fields_with_fieldnorm(const schema::Schema& schema);

  // A buffer, with room for 1,000 documents, for each field that records norms.
  static FieldNormsWriter for_schema(const schema::Schema& schema);

  // Stores the id of `count` for document `doc` of `field`; documents skipped
  // since the last one recorded get id 0. A field without a buffer ignores
  // the call. Recording `doc` again, or an earlier document, is the caller's
  // error: panic "Cannot register a given fieldnorm twice".
  void record(std::uint32_t doc, schema::Field field, std::uint32_t count);

  // Brings every buffer to exactly `max_doc` bytes: ids 0 appended, or the
  // surplus cut.
  void fill_up_to_max_doc(std::uint32_t max_doc);

  // Hands every buffer, in field id order, to
  // serializer.serialize_field(Field, std::span<const std::uint8_t>), then
  // calls serializer.close(). The serializer's errors pass through.
  template <class Serializer>
  void serialize(Serializer& serializer) const {
    for (std::size_t id = 0; id < fieldnorms_buffers_.size(); ++id) {
      if (const auto& buffer = fieldnorms_buffers_[id]) {
        serializer.serialize_field(schema::Field(static_cast<std::uint32_t>(id)),
                                   std::span<const std::uint8_t>(*buffer));
      }
    }
    serializer.close();
  }

  // Allocated bytes of all buffers.
  std::size_t mem_usage() const;

 private:
  explicit FieldNormsWriter(std::vector<std::optional<std::vector<std::uint8_t>>> buffers)
      : fieldnorms_buffers_(std::move(buffers)) {}

  // Indexed by field id; empty for a field that records no norms.
  std::vector<std::optional<std::vector<std::uint8_t>>> fieldnorms_buffers_;
};

}  // namespace scrivel::fieldnorm
