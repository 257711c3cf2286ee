// Reads arbitrary bytes as a records snapshot file, with the metadata parsed
// per slot and left as text. The only acceptable failure is the RuvoError of
// a damaged file; both forms must refuse the same files, and read the same
// records from the others: the text of every slot that parses gives its
// parsed value, and no other slot has one.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "src/base/base_testing.h"
#include "src/base/file.h"
#include "src/ruvo/error.h"
#include "src/ruvo/records_snapshot.h"
#include "src/types/json_value.h"

namespace {

using namespace ruvonex::ruvo;
using file::RecordForm;
using file::SlimRecordsSnapshot;
using ruvonex::types::JsonValue;

std::optional<SlimRecordsSnapshot> load(const std::string& path, RecordForm form) {
  try {
    std::optional<SlimRecordsSnapshot> s = file::load_records_snapshot(path, form);
    if (!s) __builtin_trap();  // the file is there
    return s;
  } catch (const RuvoError&) {
    return std::nullopt;
  }
}

std::optional<JsonValue> parsed(const std::string& text) {
  try {
    return JsonValue::parse(text);
  } catch (const ruvonex::types::JsonError&) {
    return std::nullopt;
  }
}

bool same_records(const SlimRecordsSnapshot& per_slot, const SlimRecordsSnapshot& bulk) {
  if (per_slot.id_to_slot != bulk.id_to_slot || per_slot.deleted != bulk.deleted ||
      !(per_slot.dirty_since_flush == bulk.dirty_since_flush) ||
      per_slot.wal_truncation_epoch != bulk.wal_truncation_epoch) {
    return false;
  }
  if (!per_slot.metadata_text.empty() || !bulk.metadata.empty()) return false;
  std::size_t parsing = 0;
  for (const auto& [slot, text] : bulk.metadata_text) {
    const std::optional<JsonValue> value = parsed(text);
    if (!value) continue;
    ++parsing;
    const auto it = per_slot.metadata.find(slot);
    if (it == per_slot.metadata.end() || !(it->second == *value)) return false;
  }
  return parsing == per_slot.metadata.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ruvonex::base::testing::TempDir dir;
  static const std::string path = dir.file("db.records");
  // Written over the last input and then cut to length: a file truncated to
  // nothing and written again is flushed at its close by some file systems.
  const ruvonex::base::File file = ruvonex::base::File::open(path, O_WRONLY | O_CREAT);
  file.write_all_at({data, size}, 0);
  file.set_size(size);
  const std::optional<SlimRecordsSnapshot> per_slot = load(path, RecordForm::PerSlot);
  const std::optional<SlimRecordsSnapshot> bulk = load(path, RecordForm::Bulk);
  if (per_slot.has_value() != bulk.has_value()) __builtin_trap();
  if (per_slot && !same_records(*per_slot, *bulk)) __builtin_trap();
  return 0;
}
