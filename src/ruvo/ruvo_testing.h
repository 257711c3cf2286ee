// Helpers shared by the storage engine's tests: a scratch directory and an
// in-memory record table.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/base/base_testing.h"
#include "src/ruvo/record_source.h"

namespace ruvonex::ruvo::testing {

using base::testing::TempDir;

// The buffer is sized by file_size, which throws for a missing file, then cut to the count fread
// returned.
inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::vector<std::uint8_t> out(std::filesystem::file_size(path));
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f != nullptr) {
    out.resize(std::fread(out.data(), 1, out.size(), f));
    std::fclose(f);
  }
  return out;
}

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // ASSERT_NE returns from this function on failure, so the return type must stay void; the
  // calling test runs on unless it checks.
  ASSERT_NE(f, nullptr);
  // Opening with "wb" has already truncated the file, so empty input leaves an empty file.
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// A record table in plain containers.
struct FakeRecord {
  std::string id;
  std::vector<float> vector;
  std::optional<types::JsonValue> metadata;
};

// A slot is an index into slots, which never shrinks here, so slot numbers stay stable; ids holds
// live records only.
class FakeRecords : public RecordSource {
 public:
  // Appends a live record and returns its slot.
  std::uint32_t add(std::string id, std::vector<float> vector,
                    std::optional<types::JsonValue> metadata = std::nullopt) {
    const auto slot = static_cast<std::uint32_t>(slots.size());
    // Must run before ids is overwritten: adding "a" twice gives slots 0 and 1, marks 0 deleted,
    // and leaves live_count 1 with slot_count 2.
    if (auto it = ids.find(id); it != ids.end()) deleted.add(it->second);
    ids[id] = slot;
    slots.push_back(FakeRecord{std::move(id), std::move(vector), std::move(metadata)});
    return slot;
  }
  void remove(const std::string& id) {
    // Throws std::out_of_range for an unknown id. The record stays in its slot, so the metadata
    // and vector walks still visit it.
    deleted.add(ids.at(id));
    ids.erase(id);
  }

  std::uint32_t slot_count() const override { return static_cast<std::uint32_t>(slots.size()); }
  std::uint64_t live_count() const override { return ids.size(); }
  Bitmap deleted_bitmap() const override { return deleted; }
  void for_each_id(
      const std::function<void(std::string_view, std::uint32_t)>& fn) const override {
    // Visits in id order, not slot order.
    for (const auto& [id, slot] : ids) fn(id, slot);
  }
  void for_each_metadata(
      const std::function<void(std::uint32_t, const types::JsonValue&)>& fn) const override {
    for (std::uint32_t s = 0; s < slots.size(); ++s) {
      if (slots[s] && slots[s]->metadata) fn(s, *slots[s]->metadata);
    }
  }
  void for_each_vector(
      std::span<const std::uint32_t> wanted,
      const std::function<void(std::uint32_t, std::span<const float>)>& fn) const override {
    for (std::uint32_t s : wanted) {
      // Slots out of range or empty are skipped silently; duplicates in wanted are visited again.
      if (s < slots.size() && slots[s]) fn(s, slots[s]->vector);
    }
  }

  std::vector<std::optional<FakeRecord>> slots;
  std::map<std::string, std::uint32_t> ids;
  Bitmap deleted;
};

}  // namespace ruvonex::ruvo::testing
