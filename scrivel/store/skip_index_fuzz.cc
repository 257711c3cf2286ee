// Opens arbitrary bytes as a skip index, seeks many ids and lists layer 0.
// The only acceptable failure is the IoError of open; every checkpoint found
// must hold the id sought.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scrivel/store/skip_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace scrivel;
  try {
    const auto index = store::SkipIndex::open(
        common::SharedBytes::from_vec(std::vector<std::uint8_t>(data, data + size)));
    for (store::DocId doc = 0; doc < 300; doc += 7) {
      if (const auto c = index.seek(doc)) {
        if (doc < c->doc_start || doc >= c->doc_end) __builtin_trap();
      }
    }
    (void)index.checkpoints().size();
  } catch (const common::IoError&) {
  }
  return 0;
}
