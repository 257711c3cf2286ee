/*
 * Builds a field-norm reader over stored bytes or over a single constant, and tells how many
 * documents either one covers.
 */
#include "scrivel/fieldnorm/reader.h"

#include <algorithm>
#include <limits>

namespace scrivel::fieldnorm {

FieldNormReader FieldNormReader::open(const common::FileSlice& part) {
  try {
    return FieldNormReader(part.read_bytes());
  } catch (const common::IoError& error) {
    // Only I/O errors are rewrapped; other exceptions pass through unchanged.
    throw error::ScrivelError::io_error(error);
  }
}

FieldNormReader FieldNormReader::constant(std::uint32_t num_docs, std::uint32_t fieldnorm) {
  // Coding the length first makes a constant reader round just as stored norms do.
  const std::uint8_t id = fieldnorm_to_id(fieldnorm);
  return FieldNormReader(Const{num_docs, id, fieldnorm::id_to_fieldnorm(id)});
}

std::uint32_t FieldNormReader::num_docs() const {
  if (const auto* bytes = std::get_if<common::SharedBytes>(&data_)) {
    // Parts hold one byte per document of a segment, whose ids are 32-bit.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes->len(), std::numeric_limits<std::uint32_t>::max()));
  }
  return std::get<Const>(data_).num_docs;
}

}  // namespace scrivel::fieldnorm
