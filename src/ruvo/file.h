// RuvoFile: the open handle of one on-disk database and the one
// StorageBackend.
//
// A database at the path P (as the caller passed it) is the main file
// (compute_ruvo_path), the write-ahead log P.wal with P.wal.meta, the vector
// file P.vecs and the records snapshot P.records. The handle holds an
// exclusive advisory lock on the main file from create or open until it is
// destroyed, without a gap during rewrites; a second handle on the same
// database, in this process or another, fails with "Database is locked by
// another process" (an open after waiting up to two seconds for the lock).
// The lock is taken on an open file that nothing maps or shares, so that it
// ends with the descriptor table of a process that dies. Destroying the
// handle writes nothing.
//
// The handle has no lock of its own; the store serialises every call (see
// StorageBackend).
//
// Format: docs/storage_format.md
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/file.h"
#include "src/base/mapping.h"
#include "src/ruvo/bitmap.h"
#include "src/ruvo/checkpoint_options.h"
#include "src/ruvo/header.h"
#include "src/ruvo/manifest.h"
#include "src/ruvo/storage_backend.h"
#include "src/ruvo/wal.h"
#include "src/types/hnsw_params.h"

namespace ruvonex::ruvo::file {

// The settings a new main file holds from its first write on, so that a
// database that stops before its first checkpoint reopens as it was made.
struct NewDatabaseSettings {
  std::uint32_t dimensions = 0;
  types::Metric metric = types::Metric::L2;
  std::uint16_t hnsw_m = static_cast<std::uint16_t>(types::HNSWParams{}.m);
  std::uint16_t hnsw_ef_construction =
      static_cast<std::uint16_t>(types::HNSWParams{}.ef_construction);
  std::uint16_t hnsw_ef_search = static_cast<std::uint16_t>(types::DEFAULT_EF_SEARCH);
  bool quantization = false;
  std::optional<PersistedMuveraConfig> multivec_config;
};

// Sets the "muvera_*" configuration keys that describe a multi-vector store.
void put_muvera_config(manifest::ConfigMap& config, const PersistedMuveraConfig& multivec);

// The configuration key of the checksum of the vector file's rows that the
// main file names: the CRC-32 of the rows of its slots (those of its ids),
// in ascending slot order, one after another. Those rows keep their bytes
// while the main file is in force: a slot keeps its vector for life, a
// checkpoint writes a row only for a slot that holds a record, and no slot
// number below the vector file's rows is handed out again before a
// rewrite (an open numbers new slots past the file's rows, a compaction
// first writes a main file with its vectors inline).
inline constexpr const char* VEC_ROWS_CRC_KEY = "vec_rows_crc";

// (manifest epoch, largest logged timestamp the manifest covers).
using ReplayCutoff = std::pair<std::uint64_t, std::optional<std::uint64_t>>;

class RuvoFile final : public StorageBackend {
 public:
  // The extension of every main file.
  static constexpr std::string_view MAIN_FILE_EXTENSION = ".ruvo";
  // P itself when its last component has the extension "ruvo" (the text after
  // its last dot, that dot not being the name's first character), else P + ".ruvo".
  static std::string compute_ruvo_path(const std::string& path);
  static std::string compute_wal_path(const std::string& path) { return path + ".wal"; }
  static std::string compute_vecs_path(const std::string& path) { return path + ".vecs"; }
  static std::string compute_records_path(const std::string& path) { return path + ".records"; }

  // Writes a new main file (dimension d, default header, empty manifest),
  // locks it and opens the log, keeping the records of an existing one.
  // Fails, changing nothing, when the main file exists already.
  static std::unique_ptr<RuvoFile> create(const std::string& path, std::uint32_t dimensions);
  // The same with the given settings in the header; quantization and the
  // multi-vector configuration also enter the manifest's configuration.
  static std::unique_ptr<RuvoFile> create(const std::string& path,
                                          const NewDatabaseSettings& settings);
  // Locks, validates and maps an existing main file, opens the log and, when
  // the configuration says so, the vector file. The errors name the file.
  // reverse_ids says whether manifest() keeps the slot to id map, table
  // how it holds the record table (views into the mapping of the main
  // file, with RecordTable::Views, for an open that takes the table in
  // bulk form before anything rewrites the file).
  static std::unique_ptr<RuvoFile> open(
      const std::string& path, manifest::ReverseIds reverse_ids = manifest::ReverseIds::Keep,
      manifest::RecordTable table = manifest::RecordTable::Maps);

  RuvoFile(const RuvoFile&) = delete;
  RuvoFile& operator=(const RuvoFile&) = delete;
  ~RuvoFile() override;

  // StorageBackend
  std::uint32_t dimensions() const override { return header_.dimensions; }
  types::Metric metric() const override { return header_.metric; }
  void set_dimensions(std::uint32_t dimensions) override { header_.dimensions = dimensions; }
  void set_metric(types::Metric metric) override { header_.metric = metric; }
  void set_hnsw_params(std::uint16_t m, std::uint16_t ef_construction,
                       std::uint16_t ef_search) override;
  void log_insert(std::string_view id, std::span<const float> vector, std::string_view metadata_json,
                  std::optional<std::string_view> text) override;
  void log_delete(std::string_view id) override;
  void log_insert_edge(std::string_view from_id, std::string_view to_id,
                       std::string_view edge_type, float weight,
                       std::optional<std::span<const std::uint8_t>> metadata) override;
  void log_delete_edge(std::string_view from_id, std::string_view to_id,
                       std::string_view edge_type) override;
  void checkpoint() override;
  void sync() override { wal_.sync(); }
  std::uint64_t request_sync() override { return wal_.request_sync(); }
  void wait_synced(std::uint64_t ticket) override { wal_.wait_synced(ticket); }
  // Sets the key in the handle's map. "quantization" also sets the header's
  // code (its low byte when below 5, else F32); "dimensions" above 2^32 - 1
  // fails with "dimensions overflow u32" and changes nothing.
  void put_config(std::string_view key, std::uint64_t value) override;
  std::uint64_t wal_len() const override { return wal_.entry_count(); }
  bool has_vec_file() const override { return vec_mmap_ != nullptr; }
  bool log_under_main_file_epoch() const override;
  // Fails with "Database file was removed or replaced while the database
  // was open", naming the main file, when its path names another file (or
  // none) than the one the handle holds locked.
  void check_files_in_place() const override;
  // Fails with InvalidInput, writing nothing, while log_under_main_file_epoch.
  void checkpoint_vectors_only(const RecordSource& records, const Bitmap& dirty) override;
  void checkpoint_incremental(const RecordSource& records, const Bitmap& dirty,
                              const CheckpointOptions& options) override;
  void checkpoint_full(const RecordSource& records, const CheckpointOptions& options) override;

  // Rewrites the main file from the record table and the blobs, replaces it
  // atomically, removes the records snapshot it supersedes and then
  // truncates the log. With inline_vectors the file also holds every slot's
  // vector (one Vectors segment per slot, in slot order, before the other
  // segments) and no vector file is in force. On failure before the rename
  // the old file stays in force with its lock, and the log is untouched.
  // Given `changed`, the slots whose records may differ from what the last
  // rewrite of this handle wrote (or, before the first, from what
  // keep_opened_metadata found), the metadata entries of the other slots
  // are copied from the file in force instead of being encoded again: the
  // same bytes, at a fraction of the cost.
  void write_ruvo_manifest(const RecordSource& records, const CheckpointOptions& options,
                           bool inline_vectors = false, const Bitmap* changed = nullptr);
  // After an open with manifest::RecordTable::Views, before the first
  // rewrite: lets that rewrite copy the metadata texts of the opened main
  // file for the slots whose records still hold exactly that text. walk
  // calls its argument with (slot, text) for every slot whose record holds
  // its metadata as text (a records snapshot, the log replay or a write
  // since then gives a slot other text, or none); only the slots so named
  // with the same text as the file are copied, and of those only the texts
  // that are the JSON the rewrite would write for them. Does nothing at
  // any other time.
  using MetadataTextVisit = std::function<void(std::uint32_t slot, std::string_view text)>;
  using MetadataTextWalk = std::function<void(const MetadataTextVisit&)>;
  void keep_opened_metadata(const MetadataTextWalk& walk);
  // Tests only: turns keep_opened_metadata off (and back on) in this
  // process, and counts the metadata entries that rewrites in this process
  // copied from opened main files.
  static void set_opened_metadata_reuse(bool enabled) { opened_metadata_reuse_.store(enabled); }
  static std::uint64_t opened_metadata_copies() { return opened_metadata_copies_.load(); }

  // Recovery reads.
  std::optional<ReplayCutoff> manifest_wal_replay_cutoff() const;
  // How the modification time of P.records compares with the main file's;
  // nothing when either cannot be read. Recovery goes by the times only
  // where the files' epochs cannot decide.
  std::optional<std::strong_ordering> records_time_vs_ruvo() const;
  std::uint64_t wal_truncation_epoch() const { return wal_.truncation_epoch(); }
  bool wal_epoch_known() const { return wal_.epoch_known(); }
  void distrust_wal_epoch(std::uint64_t assumed) { wal_.distrust_epoch(assumed); }
  std::vector<wal::WalEntry> pending_wal_entries(std::vector<std::uint64_t>* damaged = nullptr) const {
    return wal_.entries_after_checkpoint(damaged);
  }
  // The content of the first data segment of the type that lies inside the
  // mapped main file; nothing when none does or the file is not mapped.
  std::optional<std::span<const std::uint8_t>> segment_bytes(manifest::SegmentType type) const;

  const std::string& path() const { return path_; }
  const std::string& records_path() const { return records_path_; }
  const std::string& wal_path() const { return wal_.path(); }
  const std::string& vec_path() const { return vec_path_; }
  const header::RuvoHeader& header() const { return header_; }
  const manifest::ConfigMap& config() const { return config_; }
  const manifest::RuvoManifest& manifest() const { return manifest_; }
  // Moves the record table (ids, deleted set, metadata) and the blobs out of
  // the manifest that open read, for recovery; the handle keeps the segment
  // locations and the configuration. A rewrite does not keep the table it
  // writes, so the records are held once, by the store.
  manifest::RuvoManifest take_record_table();
  const std::optional<std::vector<std::uint8_t>>& hnsw_index_bytes() const {
    return hnsw_index_bytes_;
  }
  // The main file's bytes as mapped at the last open or rewrite; empty when
  // it is not mapped.
  std::span<const std::uint8_t> main_bytes() const { return mmap_.bytes(); }
  // The vector file's bytes; empty when it is not mapped.
  std::span<const std::uint8_t> vec_bytes() const {
    if (!vec_mmap_) return {};
    const std::span<const std::byte> bytes = vec_mmap_->bytes();
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  }
  // The CRC-32 of the rows of P.vecs of the given slots (ascending), one
  // after another; nothing when one of them lies past the file's end.
  std::optional<std::uint32_t> named_rows_crc(std::span<const std::uint32_t> slots) const;
  // The mapping vec_bytes() views (null when none), shared: a holder may go
  // on reading the rows of slots whose vectors do not change after the
  // handle has grown, replaced or dropped its own mapping. Only a
  // checkpoint of an empty table shrinks the file (to nothing), so a holder
  // reads no row once the table has no slot left.
  std::shared_ptr<const base::ReadOnlyMapping> vec_mapping() const override { return vec_mmap_; }
  void for_each_logged_text(
      const std::function<void(std::string_view id, std::optional<std::string_view> text)>& fn) const override;
  const Bitmap& accumulated_dirty() const { return accumulated_dirty_; }

 private:
  RuvoFile(const std::string& database_path, base::File main_file, wal::Wal wal);
  // Takes the database's exclusive lock on file: WouldBlock "Database is
  // locked by another process" whatever the system reported.
  static void lock_exclusive(const base::File& file);
  // Opens the main file and takes its lock, waiting up to two seconds for
  // a holder to let it go (one that dies may release it late); then fails
  // as lock_exclusive.
  static base::File open_locked(const std::string& main_path);
  // The main file's mapping, through an open file of its own so that the
  // locked one is never mapped: the lock then goes with the descriptor
  // table of a process that dies, not with its address space.
  static base::SharedMapping map_main(const base::File& file, std::uint64_t length);
  void append_log(wal::WalEntryType type, std::vector<std::uint8_t> payload);
  void write_dirty_rows(const RecordSource& records, const Bitmap& dirty, std::uint32_t n);
  std::uint64_t row_bytes() const;
  // The first length bytes of the vector file, read-only, as vec_mmap_ holds them.
  static std::shared_ptr<const base::ReadOnlyMapping> map_rows(const base::File& file,
                                                               std::uint64_t length);
  // Sizes file to offset plus n rows and writes the rows of slots 0..n-1
  // there, a bounded run of rows at a time; the caller syncs the file.
  void write_all_rows(const base::File& file, std::uint64_t offset, const RecordSource& records,
                      std::uint32_t n, const std::string& path) const;
  manifest::ConfigMap rewritten_config(std::uint64_t live_count, const CheckpointOptions& options,
                                       std::optional<std::uint32_t> named_rows_crc) const;

  // Closes the main file that a rewrite replaced on a thread of its own:
  // dropping the last handle of an unlinked file frees its blocks and its
  // cached pages, which takes time that grows with the file, and none of
  // it is needed for the new file to be in force. Without a thread to
  // spare the file is closed at once.
  void retire_replaced_main_file(base::File replaced);
  // Waits until the replaced main file is closed.
  void finish_retiring() noexcept;

  const std::string path_;          // the main file
  base::File file_;                 // main file, holding the exclusive lock; never mapped
  // Closes the main file the last rewrite replaced (an unlinked file that
  // holds no lock); joined before the next rewrite and on destruction.
  std::thread retiring_;
  base::SharedMapping mmap_;        // the main file as of the last open or rewrite
  header::RuvoHeader header_;
  manifest::ConfigMap config_;      // working copy, written by the next rewrite
  wal::Wal wal_;
  std::optional<std::vector<std::uint8_t>> hnsw_index_bytes_;
  manifest::RuvoManifest manifest_;  // last read or written (see take_record_table)
  std::shared_ptr<const base::ReadOnlyMapping> vec_mmap_;  // never empty when set
  base::File vec_file_;
  const std::string vec_path_;
  const std::string records_path_;
  // Slots written into the vector file by vectors-only checkpoints since the
  // last rewrite (or open).
  Bitmap accumulated_dirty_;
  // Where each slot's metadata lies in the mapped main file (length 0: none
  // there), so that the next rewrite can copy it for the slots that did not
  // change since. After a rewrite: the entries it wrote. After an open with
  // views: the JSON texts of the opened file, not used until
  // keep_opened_metadata has compared them with the records.
  enum class MetadataCopies : std::uint8_t { Written, OpenedUnchecked, OpenedTexts };
  std::vector<std::uint64_t> metadata_entry_offsets_;
  std::vector<std::uint32_t> metadata_entry_lengths_;
  MetadataCopies metadata_copies_ = MetadataCopies::Written;
  static inline std::atomic<bool> opened_metadata_reuse_{true};
  static inline std::atomic<std::uint64_t> opened_metadata_copies_{0};
};

}  // namespace ruvonex::ruvo::file
