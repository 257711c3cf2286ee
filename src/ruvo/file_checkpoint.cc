// The three checkpoints and the rows of the vector file P.vecs.
//
// Row s of P.vecs holds slot s's vector as d little-endian f32 values; a
// deleted slot, a slot without a vector or one whose vector does not have d
// components is a zero row.
//
// Format: docs/storage_format.md
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "src/base/atomic_replace.h"
#include "src/base/crc32.h"
#include "src/ruvo/error.h"
#include "src/ruvo/file.h"
#include "src/ruvo/records_snapshot.h"

namespace ruvonex::ruvo::file {
namespace {

// Copies vector into row when it has the row's length; the row is zero otherwise.
void fill_row(std::span<std::uint8_t> row, std::span<const float> vector) {
  if (vector.size() * sizeof(float) == row.size()) {
    std::memcpy(row.data(), vector.data(), row.size());
  } else {
    std::memset(row.data(), 0, row.size());
  }
}

std::uint64_t table_bytes(std::uint32_t n, std::uint64_t row, const std::string& path) {
  std::uint64_t total;
  if (__builtin_mul_overflow(std::uint64_t{n}, row, &total) ||
      total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw RuvoError(ErrorKind::InvalidInput, "vector file size overflow", path);
  }
  return total;
}

// The most bytes of rows a write of the vector rows holds at once: rows go
// out through a bounded buffer rather than through a mapping, whose written
// pages would stay in the process's resident memory (a second copy of
// every vector beside the table's at the peak of a flush).
constexpr std::uint64_t ROWS_PER_WRITE_BYTES = std::uint64_t{1} << 20;

std::uint64_t rows_per_write(std::uint64_t row) {
  return std::max<std::uint64_t>(1, ROWS_PER_WRITE_BYTES / row);
}

// Fills `run` with the rows of slots first .. first + count - 1: the
// vectors of `live` (ascending slots of that range), zero rows for the rest.
// When filled is given, it is set to 1 for each of those rows whose slot
// holds a record.
void fill_rows(const RecordSource& records, std::uint32_t first, std::size_t count,
               std::span<const std::uint32_t> live, std::uint64_t row, std::vector<std::uint8_t>& run,
               std::vector<std::uint8_t>* filled = nullptr) {
  run.assign(count * row, 0);
  if (filled != nullptr) filled->assign(count, 0);
  records.for_each_vector(live, [&](std::uint32_t s, std::span<const float> vector) {
    fill_row(std::span(run).subspan(std::uint64_t{s - first} * row, row), vector);
    if (filled != nullptr) (*filled)[s - first] = 1;
  });
}

}  // namespace

std::shared_ptr<const base::ReadOnlyMapping> RuvoFile::map_rows(const base::File& file,
                                                              std::uint64_t length) {
  return std::make_shared<const base::ReadOnlyMapping>(base::ReadOnlyMapping::map(file, length));
}

std::optional<std::uint32_t> RuvoFile::named_rows_crc(std::span<const std::uint32_t> slots) const {
  const std::span<const std::uint8_t> rows = vec_bytes();
  const std::uint64_t row = row_bytes();
  if (row == 0) return std::nullopt;
  if (!slots.empty() && (std::uint64_t{slots.back()} + 1) * row > rows.size()) return std::nullopt;
  return base::crc32_of_records(rows, static_cast<std::size_t>(row), slots);
}

std::uint64_t RuvoFile::row_bytes() const { return std::uint64_t{header_.dimensions} * sizeof(float); }

void RuvoFile::write_dirty_rows(const RecordSource& records, const Bitmap& dirty, std::uint32_t n) {
  if (!vec_file_.is_open()) throw RuvoError(ErrorKind::Other, ".vecs file not open", vec_path_);
  const std::uint64_t row = row_bytes();
  const std::uint64_t needed = table_bytes(n, row, vec_path_);
  if (needed > vec_file_.size()) {
    // The file only grows here: the old mapping stays valid for its holders
    // (and for this handle, should the growth fail).
    vec_file_.reserve(needed);
    vec_mmap_ = map_rows(vec_file_, needed);
  } else if (!vec_mmap_) {
    throw RuvoError(ErrorKind::Other, ".vecs mmap not available", vec_path_);
  }
  const std::span<const std::byte> map = vec_mmap_->bytes();
  const Bitmap deleted = records.deleted_bitmap();

  // Each row is written once, with its final bytes. A dirty row may already
  // hold the vector that the current records snapshot names (a slot keeps
  // its vector for life, so rewriting it writes the same bytes); clearing it
  // first would leave a zero vector behind if the process died before the
  // row was filled again. The row of a deleted slot is left as it is: the
  // main file and records snapshot in force until this checkpoint commits
  // may still hold its record, whose only copy it can be (a batch replaced
  // it, unlogged). Readers pass over the rows of deleted slots. So is the
  // row of a slot that holds no record (after a reopen, one whose record
  // was deleted before): the main file in force may name it, and its
  // checksum covers it.
  std::vector<std::uint32_t> live_rows;
  for (std::uint32_t s : dirty) {
    if ((std::uint64_t{s} + 1) * row > map.size()) continue;
    if (!deleted.contains(s)) live_rows.push_back(s);
  }
  // Runs of consecutive rows go out through the file (the mapping sees the
  // same pages).
  const std::uint64_t per_run = rows_per_write(row);
  std::vector<std::uint8_t> run;
  std::vector<std::uint8_t> filled;
  for (std::size_t i = 0; i < live_rows.size();) {
    std::size_t end = i + 1;
    while (end < live_rows.size() && end - i < per_run && live_rows[end] == live_rows[end - 1] + 1) ++end;
    const std::uint32_t first = live_rows[i];
    fill_rows(records, first, end - i, std::span(live_rows).subspan(i, end - i), row, run, &filled);
    // The filled rows go out, a stretch of consecutive ones at a time.
    for (std::size_t a = 0; a < filled.size();) {
      if (!filled[a]) {
        ++a;
        continue;
      }
      std::size_t b = a + 1;
      while (b < filled.size() && filled[b]) ++b;
      vec_file_.write_all_at(std::span(run).subspan(a * row, (b - a) * row), (std::uint64_t{first} + a) * row);
      a = b;
    }
    i = end;
  }
  vec_file_.sync();
}

// Recovery tells a records snapshot that holds records found nowhere else
// by the log's epoch alone when the snapshot is damaged or missing: only a
// vectors-only checkpoint takes the log more than one epoch past the main
// file's. That holds while each snapshot carries an epoch above the main
// file's. Under the main file's own epoch, a snapshot and the truncation
// after it would leave the log one epoch above the main file's, as its
// rewrite leaves it, and recovery would pass a damaged or missing snapshot
// over as superseded.
bool RuvoFile::log_under_main_file_epoch() const {
  const auto stored = config_.find("manifest_wal_epoch");
  return stored != config_.end() && wal_.epoch_known() && stored->second == wal_.truncation_epoch();
}

void RuvoFile::checkpoint_vectors_only(const RecordSource& records, const Bitmap& dirty) try {
  check_files_in_place();
  const std::uint32_t n = records.slot_count();
  if (header_.dimensions == 0 || n == 0 || dirty.isEmpty()) return;
  if (log_under_main_file_epoch()) {
    throw RuvoError(ErrorKind::InvalidInput,
                    "The log is still under the epoch of the main file, whose rewrite did not empty it; "
                    "a rewrite of the main file must checkpoint it",
                    records_path_);
  }
  write_dirty_rows(records, dirty, n);
  accumulated_dirty_ |= dirty;
  const std::uint64_t epoch = wal_.truncation_epoch();
  write_records_snapshot(records_path_, records, accumulated_dirty_, epoch);
  wal_.truncate();
} catch (const base::IoError& e) {
  throw io_error(e);
}

void RuvoFile::checkpoint_incremental(const RecordSource& records, const Bitmap& dirty,
                                      const CheckpointOptions& options) try {
  check_files_in_place();
  const std::uint32_t n = records.slot_count();
  if (n == 0) {
    vec_mmap_.reset();
    if (vec_file_.is_open()) vec_file_.set_size(0);
  } else if (header_.dimensions != 0) {
      write_dirty_rows(records, dirty, n);
  }
  // What changed since the last rewrite: the slots of the vectors-only
  // checkpoints since, and those of this one.
  Bitmap changed = accumulated_dirty_;
  changed |= dirty;
  write_ruvo_manifest(records, options, false, &changed);
} catch (const base::IoError& e) {
  throw io_error(e);
}

void RuvoFile::write_all_rows(const base::File& file, std::uint64_t offset,
                              const RecordSource& records, std::uint32_t n,
                              const std::string& path) const {
  const std::uint64_t row = row_bytes();
  file.reserve(offset + table_bytes(n, row, path));
  if (row == 0) return;
  const Bitmap deleted = records.deleted_bitmap();
  const std::uint64_t per_run = rows_per_write(row);
  std::vector<std::uint8_t> run;
  std::vector<std::uint32_t> live_rows;
  for (std::uint64_t first = 0; first < n; first += per_run) {
    const std::uint64_t count = std::min<std::uint64_t>(per_run, n - first);
    live_rows.clear();
    for (std::uint64_t s = first; s < first + count; ++s) {
      if (!deleted.contains(static_cast<std::uint32_t>(s))) live_rows.push_back(static_cast<std::uint32_t>(s));
    }
    fill_rows(records, static_cast<std::uint32_t>(first), count, live_rows, row, run);
    file.write_all_at(run, offset + first * row);
  }
}

void RuvoFile::checkpoint_full(const RecordSource& records, const CheckpointOptions& options) try {
  check_files_in_place();
  const std::uint32_t n = records.slot_count();
  if (options.slots_renumbered && vec_file_.is_open()) {
    // The commit point of the new numbering is a main file that does not
    // need P.vecs; the new P.vecs below is then written at leisure.
    vec_mmap_.reset();
    vec_file_ = base::File();
    config_.erase("vec_file");
    write_ruvo_manifest(records, options, true);
  }
  if (header_.dimensions != 0 && n != 0) {
    // The new vector file is written beside the old one and renamed over it,
    // so a failure or crash never leaves a half-written P.vecs in force and
    // the old map never sees its file shrink.
    std::shared_ptr<const base::ReadOnlyMapping> map;
    base::File file = base::replace_atomically(vec_path_, [&](const base::File& tmp) {
      write_all_rows(tmp, 0, records, n, tmp.path());
      map = map_rows(tmp, table_bytes(n, row_bytes(), tmp.path()));
    });
    vec_mmap_ = std::move(map);
    vec_file_ = std::move(file);
  }
  write_ruvo_manifest(records, options);
} catch (const base::IoError& e) {
  throw io_error(e);
}

}  // namespace ruvonex::ruvo::file
