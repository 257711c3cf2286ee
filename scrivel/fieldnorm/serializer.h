// Writes a segment's field norms into its ".fieldnorm" composite file: one
// part per field that records norms, addressed by (field, 0), holding one id
// byte per document.
//
// `CompositeWrite` is the directory layer's composite-file writer:
// for_field(Field) starts the field's part 0 and returns the writer to append
// to (write_all(Bytes), flush()); close() writes the part table and the footer.
// Its I/O errors pass through; a second part for one field is refused by it.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "scrivel/schema/field.h"

namespace scrivel::fieldnorm {

template <class CompositeWrite>
class FieldNormsSerializer {
 public:
  explicit FieldNormsSerializer(CompositeWrite composite_write) : composite_write_(std::move(composite_write)) {}

  void serialize_field(schema::Field field, std::span<const std::uint8_t> fieldnorms_data) {
    auto& writer = composite_write_.for_field(field);
    writer.write_all(fieldnorms_data);
    writer.flush();
  }

  void close() { composite_write_.close(); }

 private:
  CompositeWrite composite_write_;
};

}  // namespace scrivel::fieldnorm
