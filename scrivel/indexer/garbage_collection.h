// Garbage collection of index files: every managed file that no live
// segment record of the index names is deleted. A record is live while any
// copy of it exists in the process (writer registers, the last written
// metadata, a merge in flight, a segment being written, a searcher), which
// is what the index's inventory lists. "meta.json" is always living; lock
// files and ".managed.json" are never managed, so never collected.
#pragma once

#include <string>
#include <unordered_set>

#include "scrivel/directory/managed_directory.h"
#include "scrivel/index/index_meta.h"

namespace scrivel::indexer {

// Every file of every live segment record (the deletes file of its current
// deletes only), and "meta.json".
std::unordered_set<std::string> living_files(index::SegmentMetaInventory& inventory);

// Deletes the managed files that are not living, listed while META_LOCK is
// held so that no reader is between loading "meta.json" and holding its
// segments. A file already gone counts as deleted; one that cannot be
// deleted stays managed for the next collection. Throws ScrivelError
// (LockFailure, IoError when the managed list cannot be saved).
directory::GarbageCollectionResult garbage_collect_files(directory::ManagedDirectory& directory,
                                                         index::SegmentMetaInventory& inventory);

}  // namespace scrivel::indexer
