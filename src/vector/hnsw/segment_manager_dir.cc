// The segment manager's directory: save, load and the merge record left on
// disk.
//
// Format: docs/segments_format.md
#include <algorithm>
#include <limits>
#include <system_error>

#include "src/base/atomic_replace.h"
#include "src/vector/hnsw/segment_manager.h"

namespace ruvonex::vector::hnsw::segment_manager {
namespace {

namespace fs = std::filesystem;

// A loaded segment must be one the manifest's configuration could have made.
void check_matches(const FrozenSegment& s, const SegmentConfig& c, const fs::path& path) {
  const auto& index = s.index();
  std::string problem;
  if (index.dimensions() != c.dimensions) {
    problem = "dimensions " + std::to_string(index.dimensions()) + " vs " + std::to_string(c.dimensions);
  } else if (index.distance_function() != c.distance_fn) {
    problem = "metric " + std::string(ruvonex::types::metric_name(index.distance_function())) + " vs " +
              std::string(ruvonex::types::metric_name(c.distance_fn));
  } else if (index.params().m != c.params.m) {
    problem = "M " + std::to_string(index.params().m) + " vs " + std::to_string(c.params.m);
  }
  if (!problem.empty()) {
    throw HNSWError::storage("Segment file " + path.string() + " does not match the manifest: " + problem);
  }
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string read_text(const fs::path& path) {
  const auto bytes = base::read_file(path, MAX_JSON_FILE_SIZE);
  return {bytes.begin(), bytes.end()};
}

}  // namespace

void SegmentManager::set_pending_merge_dir(const std::filesystem::path& dir) {
  pending_merge_dir_ = dir;
  adopt_directory(dir);
}

void SegmentManager::adopt_directory(const std::filesystem::path& dir) {
  if (files_dir_ == dir) return;
  files_dir_ = dir;
  files_on_disk_.clear();
  file_crcs_.clear();
  std::vector<std::string> names;
  try {
    names = base::list_folder(dir);
  } catch (const base::IoError&) {
    return;  // nothing there yet
  }
  // Files of an earlier engine in this directory keep their names: new
  // segments are numbered past them, so a crash before the next manifest
  // leaves the old manifest with the files it names.
  for (const auto& name : names) {
    std::string_view base = name;
    if (ends_with(base, ".tmp")) base.remove_suffix(4);
    if (const auto id = parse_segment_file_name(base)) {
      const std::uint64_t next = *id == std::numeric_limits<std::uint64_t>::max() ? *id : *id + 1;
      next_segment_id_ = std::max(next_segment_id_, next);
    }
  }
  // The generation continues past the manifest's for the same reason: the
  // database pairs this directory with its main file by generation, and a
  // new engine (a compaction's, or one rebuilt at open) counts from zero.
  // Were its first save to repeat the manifest's generation and the process
  // stop before the main file recorded the save, the older main file would
  // take the new segments, numbered for other slots, as its own.
  try {
    const fs::path manifest_path = dir / MANIFEST_FILE;
    const ManifestContents manifest =
        parse_manifest(read_text(manifest_path), manifest_path.string());
    generation_ = std::max(generation_, manifest.generation);
  } catch (const HNSWError&) {
    // One that no open will accept either.
  } catch (const base::IoError&) {
    // No manifest yet.
  }
}

ManifestContents SegmentManager::build_manifest(const PublishedFrozenSnapshot& snapshot) const {
  ManifestContents manifest{config_, merge_policy_, next_segment_id_, generation_, snapshot.segment_ids, {}};
  for (const std::uint64_t id : snapshot.segment_ids) {
    if (const auto crc = file_crcs_.find(id); crc != file_crcs_.end()) manifest.segment_crcs.emplace(*crc);
  }
  return manifest;
}

void SegmentManager::save(const std::filesystem::path& dir) {
  pending_merge_dir_ = dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw HNSWError::storage("Failed to create directory: " + dir.string() + ": " + ec.message());
  adopt_directory(dir);
  flush();
  ++generation_;
  const PublishedFrozenSnapshot snapshot = published_frozen_snapshot();

  // Segment files first: the manifest must never name a file not yet written.
  for (const auto& segment : snapshot.segments) {
    const fs::path path = dir / segment_file_name(segment->id());
    if (!files_on_disk_.contains(segment->id()) || !base::exists(path)) {
      segment->save(path);
      files_on_disk_.insert(segment->id());
      file_crcs_.erase(segment->id());
    }
    // Taken once per file, from the file itself: also for a file written by a
    // merge, or listed by a manifest that recorded no checksums.
    if (!file_crcs_.contains(segment->id())) file_crcs_[segment->id()] = FrozenSegment::file_crc(path);
  }

  write_manifest(dir, snapshot);

  // Clean up: leftovers of interrupted writes and segments no longer listed,
  // but not what a running merge is writing.
  std::vector<std::string> names;
  try {
    names = base::list_folder(dir);
  } catch (const base::IoError&) {
    return;
  }
  const std::optional<std::uint64_t> merging =
      pending_merge_ ? std::optional(pending_merge_->merged_segment_id()) : std::nullopt;
  for (const auto& name : names) {
    std::string_view base = name;
    const bool tmp_file = base.ends_with(".bin.tmp") || base.ends_with(".json.tmp");
    if (base.ends_with(".tmp")) base.remove_suffix(4);
    const auto id = parse_segment_file_name(base);
    if (id && id == merging) continue;
    const bool unlisted = !tmp_file && id &&
                          std::find(snapshot.segment_ids.begin(), snapshot.segment_ids.end(), *id) ==
                              snapshot.segment_ids.end();
    if (tmp_file || unlisted) base::try_remove_file(dir / name);
    if (unlisted) {
      files_on_disk_.erase(*id);
      file_crcs_.erase(*id);
    }
  }
}

void SegmentManager::write_manifest(const std::filesystem::path& dir, const PublishedFrozenSnapshot& snapshot) const {
  const std::string text = manifest_text(build_manifest(snapshot));
  base::ReplaceOptions options;
  // A stray temporary manifest is removed by the clean-up below at the next save.
  options.remove_temp_on_write_failure = false;
  try {
    base::replace_file((dir / MANIFEST_FILE).string(),
                       {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, options);
  } catch (const base::IoError& e) {
    if (e.op() == base::IoOp::Open) {
      throw HNSWError::storage(std::string("Failed to create manifest temp file: ") +
                               HNSWError::io(e.what()).what());
    }
    if (e.op() == base::IoOp::Rename) {
      throw HNSWError::storage(std::string("Failed to rename manifest file: ") + e.what());
    }
    throw HNSWError::io(e.what());
  }
}

SegmentManager SegmentManager::load_mmap(const std::filesystem::path& dir) {
  const fs::path manifest_path = dir / MANIFEST_FILE;
  std::string text;
  try {
    text = read_text(manifest_path);
  } catch (const base::IoError& e) {
    throw HNSWError::storage(std::string("Failed to read manifest: ") +
                             HNSWError::io(e.what()).what());
  }
  const ManifestContents manifest = parse_manifest(text, manifest_path.string());
  FrozenList frozen;
  frozen.reserve(std::min<std::size_t>(manifest.segment_ids.size(), 1024));
  for (const std::uint64_t id : manifest.segment_ids) {
    const fs::path path = dir / segment_file_name(id);
    const auto crc = manifest.segment_crcs.find(id);
    auto segment = std::make_shared<const FrozenSegment>(FrozenSegment::load_mmap(
        path, crc == manifest.segment_crcs.end() ? std::nullopt : std::optional(crc->second)));
    check_matches(*segment, manifest.config, path);
    if (segment->id() != id) {
      throw HNSWError::storage("Segment file " + path.string() + " holds segment " + std::to_string(segment->id()));
    }
    frozen.push_back(std::move(segment));
  }
  SegmentManager m(manifest.config, new_mutable_segment(manifest.config));
  m.current_ = m.current_->clone_with_frozen(std::move(frozen), manifest.generation);
  m.next_segment_id_ = manifest.next_segment_id;
  m.merge_policy_ = manifest.merge_policy;
  m.generation_ = manifest.generation;
  m.adopt_directory(dir);
  m.files_on_disk_.insert(manifest.segment_ids.begin(), manifest.segment_ids.end());
  for (const auto& [id, crc] : manifest.segment_crcs) {
    if (m.files_on_disk_.contains(id)) m.file_crcs_.emplace(id, crc);
  }
  m.apply_pending_merge_from_disk(dir);
  return m;
}

// Recovery rule 5 of docs/architecture.md: when the record applies and in
// which order its files change.
void SegmentManager::apply_pending_merge_from_disk(const std::filesystem::path& dir) {
  const fs::path record_path = dir / PENDING_MERGE_FILE;
  if (!base::exists(record_path)) return;
  try {
    std::string text;
    try {
      text = read_text(record_path);
    } catch (const base::IoError& e) {
      throw HNSWError::storage(std::string("Failed to read pending_merge.meta: ") +
                               HNSWError::io(e.what()).what());
    }
    const PendingMergeRecord record = parse_pending_merge(text);
    const PublishedFrozenSnapshot snapshot = published_frozen_snapshot();
    const auto listed = [&](std::uint64_t id) {
      return std::find(snapshot.segment_ids.begin(), snapshot.segment_ids.end(), id) != snapshot.segment_ids.end();
    };
    const bool applies = !record.source_ids.empty() && !listed(record.merged_segment_id) &&
                         std::all_of(record.source_ids.begin(), record.source_ids.end(), listed) &&
                         snapshot.total_vectors == record.total_vectors;
    if (applies) {
      const fs::path merged_path = dir / segment_file_name(record.merged_segment_id);
      auto merged = std::make_shared<const FrozenSegment>(FrozenSegment::load_mmap(merged_path));
      check_matches(*merged, config_, merged_path);
      // A merged segment holds one node for every node of its sources.
      if (merged->len() != record.total_vectors || merged->id() != record.merged_segment_id) {
        throw HNSWError::storage("Merged segment " + merged_path.string() + " does not hold its sources");
      }
      const std::uint32_t merged_crc = FrozenSegment::file_crc(merged_path);
      ++generation_;
      FrozenList list{merged};
      for (const auto& s : snapshot.segments) {
        if (std::find(record.source_ids.begin(), record.source_ids.end(), s->id()) == record.source_ids.end()) {
          list.push_back(s);
        }
      }
      current_ = current_->clone_with_frozen(std::move(list), generation_);
      const std::uint64_t after = record.merged_segment_id == std::numeric_limits<std::uint64_t>::max()
                                      ? record.merged_segment_id
                                      : record.merged_segment_id + 1;
      next_segment_id_ = std::max(next_segment_id_, after);
      files_on_disk_.insert(record.merged_segment_id);
      file_crcs_[record.merged_segment_id] = merged_crc;
      // The manifest names the merged segment in place of its sources
      // before any source file goes, so that a stop at any step leaves a
      // manifest whose every file exists: before its rename the old one
      // with the sources and this record, which a later load applies
      // again; after it the new one, beside which the record no longer
      // applies (its merged segment is listed) and the sources are
      // unlisted files that a save removes. Were the manifest not
      // written, the sources stay too; the next save writes it.
      try {
        write_manifest(dir, published_frozen_snapshot());
      } catch (const HNSWError&) {
        return;
      }
      for (const std::uint64_t id : record.source_ids) {
        base::try_remove_file(dir / segment_file_name(id));
        files_on_disk_.erase(id);
        file_crcs_.erase(id);
      }
    }
  } catch (const HNSWError&) {
    // An unusable record is dropped; the listed segments stand.
  }
  base::try_remove_file(record_path);
}

}  // namespace ruvonex::vector::hnsw::segment_manager
