/*
 * Gathers field lengths as one id byte per document, in a separate buffer for each field that
 * records norms; other fields hold an empty optional and are skipped. Byte d belongs to document
 * d, so the documents of one field must arrive in ascending order, and fill_up_to_max_doc brings
 * the buffers to a common length.
 */
#include "scrivel/fieldnorm/writer.h"

#include "scrivel/common/panic.h"
#include "scrivel/fieldnorm/code.h"

namespace scrivel::fieldnorm {
namespace {

constexpr std::size_t INITIAL_DOCS = 1000;

}  // namespace

std::vector<schema::Field> FieldNormsWriter::fields_with_fieldnorm(const schema::Schema& schema) {
  std::vector<schema::Field> fields;
  for (const auto& [field, entry] : schema.fields()) {
    if (entry->is_indexed() && entry->has_fieldnorms()) fields.push_back(field);
  }
  return fields;
}

FieldNormsWriter FieldNormsWriter::for_schema(const schema::Schema& schema) {
  std::vector<std::optional<std::vector<std::uint8_t>>> buffers(schema.num_fields());
  for (const schema::Field field : fields_with_fieldnorm(schema)) {
    auto& buffer = buffers[field.field_id()].emplace();
    buffer.reserve(INITIAL_DOCS);
  }
  return FieldNormsWriter(std::move(buffers));
}

void FieldNormsWriter::record(std::uint32_t doc, schema::Field field, std::uint32_t count) {
  if (field.field_id() >= fieldnorms_buffers_.size()) return;
  auto& buffer = fieldnorms_buffers_[field.field_id()];
  if (!buffer) return;
  // A size above doc means that byte exists already, recorded or padded: after document 2 the size
  // is 3, so 2, 1 and 0 all panic.
  if (buffer->size() > doc) common::panic("Cannot register a given fieldnorm twice");
  // Gives skipped documents id 0, so that the push below lands at index doc.
  buffer->resize(doc, 0);
  buffer->push_back(fieldnorm_to_id(count));
}

void FieldNormsWriter::fill_up_to_max_doc(std::uint32_t max_doc) {
  for (auto& buffer : fieldnorms_buffers_) {
    if (buffer) buffer->resize(max_doc, 0);
  }
}

std::size_t FieldNormsWriter::mem_usage() const {
  std::size_t total = 0;
  for (const auto& buffer : fieldnorms_buffers_) {
    if (buffer) total += buffer->capacity();
  }
  return total;
}

}  // namespace scrivel::fieldnorm
