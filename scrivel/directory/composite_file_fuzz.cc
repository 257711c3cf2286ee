// Opens arbitrary bytes as a composite body and reads every part of the
// first fields. The only acceptable failure is the IoError of open.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scrivel/directory/composite_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace scrivel;
  try {
    const auto file = directory::CompositeFile::open(
        common::FileSlice::from_vec(std::vector<std::uint8_t>(data, data + size)));
    for (std::uint32_t field = 0; field < 8; ++field) {
      for (std::uint64_t idx = 0; idx < 2; ++idx) {
        if (const auto part = file.open_read_with_idx(schema::Field(field), idx)) {
          if (part->len() > size) __builtin_trap();
          (void)part->read_bytes();
        }
      }
    }
  } catch (const common::IoError&) {
  }
  return 0;
}
