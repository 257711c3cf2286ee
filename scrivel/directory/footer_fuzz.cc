// Reads arbitrary bytes as a footered file through the managed directory's
// read path. The only acceptable failures are the footer's IoError and the
// version's Incompatibility; a returned body must lie inside the file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scrivel/directory/directory_error.h"
#include "scrivel/directory/footer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace scrivel;
  try {
    const auto file = common::FileSlice::from_vec(std::vector<std::uint8_t>(data, data + size));
    const auto [footer, body] = directory::Footer::extract_footer(file);
    if (body.len() + 8 > size) __builtin_trap();
    (void)body.read_bytes();
    footer.is_compatible();
  } catch (const common::IoError&) {
  } catch (const directory::Incompatibility&) {
  }
  return 0;
}
