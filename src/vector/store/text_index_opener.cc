/*
 * Holds one process-wide opener behind a mutex and opens text indexes through it, turning a
 * missing opener or a null result into a `StoreError`; it also derives where a store's index
 * folder lies.
 */
#include "src/vector/store/text_index_opener.h"

#include <mutex>
#include <utility>

#include "src/ruvo/file.h"
#include "src/vector/error/store_error.h"

namespace ruvonex::vector::store {
namespace {

std::mutex opener_lock;
types::TextIndexOpener& installed_opener() {
  static types::TextIndexOpener opener;  // Guarded by opener_lock
  return opener;
}

}  // namespace

void set_text_index_opener(types::TextIndexOpener opener) {
  std::lock_guard lock(opener_lock);
  installed_opener() = std::move(opener);
}

std::unique_ptr<types::StoreTextIndex> open_text_index(const std::optional<std::string>& folder,
                                                       const types::TextSearchConfig& config) {
  // Copied under the lock but called outside it, so a slow opening does not hold up other threads
  // and the opener may itself install another without deadlock.
  types::TextIndexOpener opener;
  {
    std::lock_guard lock(opener_lock);
    opener = installed_opener();
  }
  if (!opener) throw StoreError("Text search is not available: no text index opener is installed");
  std::unique_ptr<types::StoreTextIndex> index = opener(folder, config);
  if (!index) throw StoreError("Text search is not available: the text index opener gave no index");
  return index;
}

std::string text_index_folder(const std::string& storage_path) {
  std::string folder = storage_path;
  // A path that comes back unchanged already names the main file.
  if (ruvo::file::RuvoFile::compute_ruvo_path(storage_path) == storage_path) {
    folder.append(".text_index");
  } else {
    folder.append("/text_index");
  }
  return folder;
}

}  // namespace ruvonex::vector::store
