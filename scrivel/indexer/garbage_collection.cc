/*
 * Gathers the file names still in use from the live segment records and has the directory delete
 * the other managed files.
 */
#include "scrivel/indexer/garbage_collection.h"

namespace scrivel::indexer {

std::unordered_set<std::string> living_files(index::SegmentMetaInventory& inventory) {
  std::unordered_set<std::string> files;
  for (const auto& meta : inventory.all()) {
    for (auto& file : meta.list_files()) files.insert(std::move(file));
  }
  files.insert(index::META_FILEPATH);
  return files;
}

directory::GarbageCollectionResult garbage_collect_files(directory::ManagedDirectory& directory,
                                                         index::SegmentMetaInventory& inventory) {
  // Passed as a callback so the set is computed when the directory asks, not before it holds its
  // lock.
  return directory.garbage_collect([&inventory] { return living_files(inventory); });
}

}  // namespace scrivel::indexer
