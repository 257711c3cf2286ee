// The records snapshot P.records ("RREC", version 2): the record table's ids,
// tombstones and metadata, the slots whose vector-file rows are newer than
// the main file, and the log epoch it supersedes. Written by the vectors-only
// checkpoint; read at open when it is newer than the main file.
//
// Format: docs/storage_format.md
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

// How the records come out of the files: PerSlot parses every metadata
// value, Bulk leaves values as text for a caller that parses them later.
enum class RecordForm { PerSlot, Bulk };

struct SlimRecordsSnapshot {
  std::unordered_map<std::string, std::uint32_t> id_to_slot;
  std::vector<std::uint32_t> deleted;  // ascending
  std::unordered_map<std::uint32_t, types::JsonValue> metadata;
  // With RecordForm::Bulk: the metadata as the file holds it, unparsed
  // (metadata stays empty); text that does not parse stands for none.
  std::unordered_map<std::uint32_t, std::string> metadata_text;
  Bitmap dirty_since_flush;
  std::uint64_t wal_truncation_epoch = 0;
};

// Writes path atomically ("<path>.tmp", sync, rename, directory sync), the
// epoch followed by the CRC-32 of every byte before it. A metadata value
// that cannot be written as JSON fails with InvalidData; an id, metadata
// text, count or bitmap beyond the reader's limits fails with InvalidInput,
// leaving the file at path as it was.
void write_records_snapshot(const std::string& path, const RecordSource& records,
                            const Bitmap& dirty, std::uint64_t epoch);

// The snapshot at path, or nothing when there is no file. A file that fails
// a check (magic, version, a count or length limit, invalid UTF-8 ids or
// bitmaps, cut short, a checksum that does not match) fails with
// InvalidData "Records snapshot is damaged ({why})" naming path. A file that
// ends with its epoch, as written before the checksum, is read without one.
// Metadata entries that are not JSON are left out; in the bulk form, which
// leaves the metadata as text, that is up to the reader of the text.
std::optional<SlimRecordsSnapshot> load_records_snapshot(const std::string& path,
                                                         RecordForm form = RecordForm::PerSlot);

}  // namespace ruvonex::ruvo::file
