/*
 * Registers a callback that turns an optional folder and a text configuration into an owned text
 * index: opened at the folder when one is given, held in memory when it is nullopt.
 */
#include "src/text/install.h"

#include <memory>
#include <optional>
#include <string>

#include "src/text/text_index.h"
#include "src/vector/store/text_index_opener.h"

namespace ruvonex::text {

void install_text_index() {
  vector::store::set_text_index_opener(
      [](const std::optional<std::string>& folder,
         const TextSearchConfig& config) -> std::unique_ptr<StoreTextIndex> {
        if (folder) {
          return std::make_unique<TextIndex>(TextIndex::open_with_config(*folder, config));
        }
        return std::make_unique<TextIndex>(TextIndex::open_in_memory_with_config(config));
      });
}

}  // namespace ruvonex::text
