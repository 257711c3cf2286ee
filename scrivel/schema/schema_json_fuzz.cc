// Reads arbitrary bytes as a schema's JSON form. The only acceptable failure
// is the JSON reader's error; a schema that reads must write and read back
// equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scrivel/schema/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const scrivel::schema::Schema schema = scrivel::schema::Schema::from_json_text(text);
    if (!(scrivel::schema::Schema::from_json_text(schema.to_json().dump()) == schema)) std::abort();
  } catch (const scrivel::common::JsonReadError&) {
  }
  return 0;
}
