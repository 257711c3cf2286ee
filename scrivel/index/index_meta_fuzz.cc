// Reads arbitrary bytes as "meta.json". The only acceptable failure is the
// ScrivelError of load_metas; what loads must write and load again equally.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scrivel/directory/ram_directory.h"
#include "scrivel/error/error.h"
#include "scrivel/index/index_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace scrivel;
  auto dir = directory::RamDirectory::create();
  dir.atomic_write("meta.json", std::vector<std::uint8_t>(data, data + size));
  auto inventory = index::SegmentMetaInventory::create();
  try {
    const index::IndexMeta meta = index::load_metas(dir, *inventory);
    index::save_metas(meta, dir);
    const index::IndexMeta again = index::load_metas(dir, *inventory);
    if (again.to_json() != meta.to_json()) __builtin_trap();
  } catch (const error::ScrivelError&) {
  }
  return 0;
}
