// How a store reaches its full-text index without depending on the text
// engine: the layer that owns the engine installs one process-wide opener
// (ruvonex::text::install_text_index), and every store opens its index
// through it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "src/types/text_engine.h"

namespace ruvonex::vector::store {

// Installs the opener every store uses from now on; an empty opener
// uninstalls it. Safe to call from any thread.
void set_text_index_opener(types::TextIndexOpener opener);

// Opens a text index through the installed opener: on disk in `folder`,
// or in memory without one. Throws StoreError "Text search is not
// available: no text index opener is installed" when none is installed,
// and the opener's errors unchanged.
std::unique_ptr<types::StoreTextIndex> open_text_index(const std::optional<std::string>& folder,
                                                       const types::TextSearchConfig& config);

// The folder of the text index of a store at `storage_path`: the folder
// "text_index" inside it, or, when the path names the main database file
// itself (its last component has the extension "ruvo"), the sibling
// path + ".text_index", since no folder can lie beneath a file.
std::string text_index_folder(const std::string& storage_path);

}  // namespace ruvonex::vector::store
