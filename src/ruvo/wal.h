// The write-ahead log P.wal and its epoch file P.wal.meta.
//
// The log is a sequence of records, each a 20-byte header (type byte, three
// zero bytes, u64 timestamp, u32 payload length, u32 CRC-32 of the payload)
// and its payload. Appending never syncs; sync() does. The epoch advances at
// every truncation and is kept in P.wal.meta (a flag byte, 19 zero bytes, a
// CRC-32, then the epoch as a little-endian u64) so that recovery can tell
// which checkpoint files were written before the records now in the log.
// The flag is set once the first records of an epoch are synced: a log that
// then holds no record lost acknowledged writes, and the open refuses it.
//
// The file grows ahead of the records in zero-filled steps, so that most
// appends overwrite bytes the file already holds and their sync writes data
// only. A header of twenty zero bytes therefore ends the log (no record has
// type 0).
//
// The log has no lock of its own: its owner serialises every call but
// wait_synced.
//
// Format: docs/storage_format.md
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/base/file.h"
#include "src/ruvo/wal_sync.h"

namespace ruvonex::ruvo::wal {

inline constexpr std::size_t ENTRY_HEADER_SIZE = 20;
inline constexpr std::uint32_t MAX_ENTRY_DATA_LEN = 104857600;
inline constexpr std::size_t META_FILE_SIZE = 32;

enum class WalEntryType : std::uint8_t {
  InsertNode = 1,
  DeleteNode = 2,
  InsertEdge = 3,
  DeleteEdge = 4,
  Checkpoint = 100,  // never written; the reader keeps only what follows the last one
};

bool is_known_entry_type(std::uint8_t byte);

struct WalEntryHeader {
  WalEntryType entry_type = WalEntryType::InsertNode;
  std::uint64_t timestamp = 0;
  std::uint32_t data_len = 0;
  std::uint32_t checksum = 0;

  static WalEntryHeader from_bytes(std::span<const std::uint8_t, ENTRY_HEADER_SIZE> bytes);
  std::array<std::uint8_t, ENTRY_HEADER_SIZE> to_bytes() const;
};

struct WalEntry {
  WalEntryHeader header;
  std::vector<std::uint8_t> data;

  // An entry of the given type over payload, with its length and checksum set
  // and timestamp 0 (append stamps it).
  static WalEntry create(WalEntryType type, std::vector<std::uint8_t> payload);
  // The payload's CRC-32 equals the checksum (0 for an empty payload).
  bool verify() const;
};

// P.wal.meta for the log at wal_path.
std::string meta_path(const std::string& wal_path);

class Wal {
 public:
  // Opens or creates the log; an existing log keeps its records. The epoch is
  // read from P.wal.meta; it is unknown (and taken as 0) when that file is
  // missing or damaged, as it is for a log that was never truncated. Fails
  // with "WAL entry has suspicious data_len: {} bytes (max: {})" when a
  // header announces more than MAX_ENTRY_DATA_LEN bytes. The file is cut
  // back to the end of the last complete record: a torn record (a header or
  // payload cut short by an interrupted append) and the zero tail go, so
  // that new records follow the last complete one. Fails (InvalidData,
  // naming the log) when P.wal.meta records synced records under its epoch
  // and the log is missing or holds none; a missing log is then not created.
  static Wal open(const std::string& path);
  Wal(Wal&& other) noexcept = default;
  Wal& operator=(Wal&&) = delete;
  ~Wal();

  // Appends one record stamped with the next timestamp. The timestamp is
  // consumed even when the write fails; a failed write is cut back off.
  void append(WalEntry entry);
  // Makes the appended records durable (fdatasync: the file's length is
  // among what it writes when it changed).
  void sync();
  // Starts making the records appended so far durable and returns at once,
  // with the ticket that wait_synced takes for them. The first call of an
  // epoch with records syncs them itself and then sets the flag in
  // P.wal.meta (synced too) before it returns.
  std::uint64_t request_sync();
  // Returns once the records of a ticket from request_sync are durable;
  // throws the sync's I/O error when it failed. Needs no serialising with
  // the other calls: writers waiting at the same time share a sync.
  void wait_synced(std::uint64_t ticket);
  // Advances the epoch in P.wal.meta, then empties the log. When P.wal.meta
  // cannot be written, the epoch stays as it was and the log keeps its
  // records. Call it only once the records are durable elsewhere: their
  // tickets count as synced from then on.
  void truncate();
  // Every record from the start whose checksum verifies, skipping unknown
  // types, and only those after the last Checkpoint record. A payload cut
  // short fails with UnexpectedEof "failed to fill whole buffer". damaged,
  // when given, receives one timestamp per record after the last Checkpoint
  // record that failed its checksum although a later record verifies: that
  // later record's timestamp, above the damaged one's. (Failing records at
  // the log's end are what a stop leaves inside appends never synced.)
  std::vector<WalEntry> entries_after_checkpoint(std::vector<std::uint64_t>* damaged = nullptr) const;

  std::uint64_t truncation_epoch() const { return truncation_epoch_; }
  // False while the epoch is unknown: P.wal.meta, as found at open, could
  // not tell it, or its epoch was distrusted since. Records of a log whose
  // epoch is unknown cannot be matched with the checkpoint files, so they are
  // all pending. The next truncation makes it known again.
  bool epoch_known() const { return epoch_known_; }
  // Makes the epoch unknown and takes `assumed` as the current one, so that
  // the next truncation writes an epoch above every one the checkpoint files
  // hold. For an epoch that disagrees with them.
  void distrust_epoch(std::uint64_t assumed);
  std::uint64_t entry_count() const { return entry_count_; }
  std::uint64_t next_timestamp() const { return next_timestamp_; }
  // None when the log holds no record, else next_timestamp - 1 (saturating).
  std::optional<std::uint64_t> max_timestamp() const;
  const std::string& path() const { return path_; }

 private:
  Wal() = default;
  void write_meta(std::uint64_t epoch, bool logged);

  std::string path_;
  base::File file_;
  std::optional<base::File> meta_file_;  // absent when it could not be opened
  // Writes zeros from capacity_ on so that the file holds at least `needed`
  // bytes.
  void grow(std::uint64_t needed);

  std::uint64_t end_ = 0;                 // length of the log; records are appended here
  std::uint64_t capacity_ = 0;            // length of the file: the log and its zero tail
  std::uint64_t next_timestamp_ = 0;
  std::uint64_t entry_count_ = 0;
  std::uint64_t truncation_epoch_ = 0;
  bool epoch_known_ = true;
  // P.wal.meta records that synced records were logged under the current
  // epoch; set by the first request_sync of an epoch.
  bool logged_marked_ = false;
  std::vector<std::uint8_t> joined_;  // header and payload of the record being appended
  // Records appended since open; the last one's ticket.
  std::uint64_t appended_ = 0;
  // Started by the first request_sync; never replaced once there, so
  // wait_synced reads it unserialised.
  std::unique_ptr<WalSyncer> syncer_;
  pid_t syncer_pid_ = 0;  // the process whose thread syncer_ runs
  // A fork copied syncer_ into this process without its thread: syncs
  // then run on the caller.
  bool syncer_forked() const;
};

}  // namespace ruvonex::ruvo::wal
