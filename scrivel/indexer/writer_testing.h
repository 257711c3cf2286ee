// Test support for the index writer and merges: an index of numbered
// documents, what its last commit holds, and the engine's threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scrivel/directory/directory.h"
#include "scrivel/index/index.h"
#include "scrivel/index/segment.h"
#include "scrivel/indexer/merge_policy.h"
#include "scrivel/reader/segment_reader.h"
#include "scrivel/schema/document/default_document.h"
#include "scrivel/schema/document/owned_value.h"
#include "scrivel/schema/numeric_options.h"
#include "scrivel/schema/term.h"
#include "scrivel/schema/text_options.h"

namespace scrivel::indexer::testing {

// Documents with a numeric id (indexed, so deletable by id; a column, so
// tests can list what a commit holds) and a stored title.
inline schema::Schema id_schema() {
  schema::SchemaBuilder builder;
  builder.add_field(schema::FieldEntry(
      "id", schema::FieldType::u64(schema::NumericOptions().set_indexed().set_fast().set_stored())));
  builder.add_text_field("title", schema::TextOptions().set_stored());
  return builder.build();
}

inline index::Index id_index() { return index::IndexBuilder().schema(id_schema()).create_in_ram(); }

inline schema::document::CompactDoc doc(const index::Index& index, std::uint64_t id) {
  schema::document::CompactDoc d;
  d.add_field_value(index.schema().get_field("id"), schema::document::OwnedValue::u64(id));
  d.add_field_value(index.schema().get_field("title"), std::string_view("some words"));
  return d;
}

inline schema::Term id_term(const index::Index& index, std::uint64_t id) {
  return schema::Term::from_field_u64(index.schema().get_field("id"), id);
}

// The ids of the alive documents of the last commit, sorted. Read under the
// metadata lock, as an index reader reads: a merge that ends meanwhile may
// otherwise collect the files of the segments just listed before they open.
inline std::vector<std::uint64_t> committed_ids(const index::Index& index) {
  const directory::DirectoryLock meta_lock = index.directory().acquire_lock(directory::META_LOCK());
  std::vector<std::uint64_t> ids;
  for (const index::Segment& segment : index.searchable_segments()) {
    const reader::SegmentReader reader = reader::SegmentReader::open(segment);
    const auto column = reader.fast_fields().column_opt<std::uint64_t>("id").value();
    for (const auto d : reader.doc_ids_alive()) {
      for (const std::uint64_t v : column.values_for_doc(d)) ids.push_back(v);
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Proposes nothing: segments stay as written.
class NoMergePolicy final : public MergePolicy {
 public:
  std::vector<MergeCandidate> compute_merge_candidates(const std::vector<index::SegmentMeta>&) const override {
    return {};
  }
  std::string debug() const override { return "NoMergePolicy"; }
};

// The names of the indexing, updater and merge threads of this process.
inline std::multiset<std::string> engine_threads() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.rfind("scr-index", 0) == 0 || name == "segment_updater" || name.rfind("merge_thread_", 0) == 0) {
      names.insert(name);
    }
  }
  return names;
}

// Threads name themselves once running, and end a moment after their last
// result is out: the names, once they are as expected or after 5 s.
inline std::multiset<std::string> engine_threads_once(const std::multiset<std::string>& expected) {
  for (int i = 0; i < 5000 && engine_threads() != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return engine_threads();
}

// Waits up to 10 s for the condition; returns it.
template <typename F>
bool eventually(F&& condition) {
  for (int i = 0; i < 10'000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

}  // namespace scrivel::indexer::testing
