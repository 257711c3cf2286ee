/*
 * Builds the panic text for a key that does not sort after its predecessor; distinct invalid bytes
 * can print alike.
 */
#include "scrivel/sstable/writer.h"

#include "scrivel/common/debug_text.h"

namespace scrivel::sstable {

std::string keys_not_increasing_message(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> key) {
  return "Keys should be increasing. (" + common::debug_quoted(common::lossy_utf8(previous)) + " > " +
         common::debug_quoted(common::lossy_utf8(key)) + ")";
}

}  // namespace scrivel::sstable
