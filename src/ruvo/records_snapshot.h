// The records snapshot P.records ("RREC", version 2): the record table's ids,
// tombstones and metadata, the slots whose vector-file rows are newer than
// the main file, and the log epoch it supersedes. Written by the vectors-only
// checkpoint; read at open when it is not older than the main file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/ruvo/bitmap.h"
#include "src/ruvo/record_source.h"
#include "src/types/json_value.h"

namespace ruvonex::ruvo::file {

inline constexpr std::uint32_t RECORDS_SNAPSHOT_VERSION = 2;

struct SlimRecordsSnapshot {
  std::unordered_map<std::string, std::uint32_t> id_to_slot;
  std::vector<std::uint32_t> deleted;  // ascending
  std::unordered_map<std::uint32_t, types::JsonValue> metadata;
  Bitmap dirty_since_flush;
  std::uint64_t wal_truncation_epoch = 0;
};

// Writes path atomically ("<path>.tmp", sync, rename, directory sync). A
// metadata value that cannot be written as JSON fails with InvalidData.
void write_records_snapshot(const std::string& path, const RecordSource& records,
                            const Bitmap& dirty, std::uint64_t epoch);

// The snapshot at path, or nothing when the file is missing, unreadable, of
// another magic or version, beyond a count or length limit, cut short before
// the epoch, or holds invalid UTF-8 ids or bitmaps. A file cut off inside the
// epoch reads with epoch 0. Metadata entries that are not JSON are left out.
std::optional<SlimRecordsSnapshot> load_records_snapshot(const std::string& path);

}  // namespace ruvonex::ruvo::file
