// Decodes arbitrary bytes as a stored document. The only acceptable failure
// is a DeserializeError; a document that decodes must survive a second trip:
// its values, encoded and decoded again, encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "scrivel/schema/document/binary_deserializer.h"

namespace {

using namespace scrivel::schema::document;

std::vector<std::uint8_t> encode(const CompactDocValue& value) {
  std::vector<std::uint8_t> out;
  BinaryValueSerializer(out).serialize_value(value.as_value());
  return out;
}

OwnedValue decode(const std::vector<std::uint8_t>& bytes) {
  scrivel::common::Bytes reader(bytes);
  BinaryValueDeserializer value = BinaryValueDeserializer::from_reader(reader, DocStoreVersion::V2);
  return ValueDeserialize<OwnedValue>::deserialize(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const DocStoreVersion version = data[0] & 1 ? DocStoreVersion::V1 : DocStoreVersion::V2;
  CompactDoc doc;
  try {
    doc = deserialize_compact_doc(scrivel::common::Bytes(data + 1, size - 1), version);
  } catch (const DeserializeError&) {
    return 0;
  }
  for (const auto& [field, value] : doc.iter_fields_and_values()) {
    const std::vector<std::uint8_t> first = encode(value);
    CompactDoc again;
    again.add_field_value(field, decode(first));
    if (encode(*again.get_first(field)) != first) std::abort();
  }
  return 0;
}
