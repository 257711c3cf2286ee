#include "src/ruvo/wal.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "src/base/crc32.h"
#include "src/base/endian.h"
#include "src/ruvo/error.h"

namespace ruvonex::ruvo::wal {
namespace {

std::string suspicious_data_len(std::uint32_t data_len, bool with_max) {
  std::string s = "WAL entry has suspicious data_len: " + std::to_string(data_len) + " bytes";
  if (with_max) s += " (max: " + std::to_string(MAX_ENTRY_DATA_LEN) + ")";
  return s;
}

// P.wal.meta: a flag byte (1 once a record logged under the epoch was
// synced, else 0), 19 zero bytes, a CRC-32, the epoch. Without the flag the
// CRC is that of the epoch's 8 bytes, as in files written before the flag;
// with it, that of bytes 0 to 19 followed by the epoch's bytes. Files
// written before the check have 24 zero bytes.
constexpr std::size_t META_FLAG_AT = 0;
constexpr std::size_t META_CHECK_AT = 20;
constexpr std::size_t META_EPOCH_AT = 24;

std::uint32_t epoch_check(std::span<const std::uint8_t> meta) {
  const std::span<const std::uint8_t> epoch = meta.subspan(META_EPOCH_AT, 8);
  if (meta[META_FLAG_AT] == 0) return base::crc32(epoch);
  return base::crc32_extend(base::crc32(meta.first(META_CHECK_AT)), epoch);
}

struct MetaRecord {
  std::uint64_t epoch = 0;
  bool logged = false;  // records of this epoch were synced to the log
};

// What P.wal.meta holds, or nothing when the file is missing, unreadable
// or fails its check.
std::optional<MetaRecord> read_meta(const std::string& path) {
  try {
    const auto bytes = base::read_file(path);
    if (bytes.size() != META_FILE_SIZE) return std::nullopt;
    if (bytes[META_FLAG_AT] > 1 || std::any_of(bytes.begin() + META_FLAG_AT + 1, bytes.begin() + META_CHECK_AT,
                                               [](std::uint8_t b) { return b != 0; })) {
      return std::nullopt;
    }
    const bool logged = bytes[META_FLAG_AT] == 1;
    const auto check = base::load_le<std::uint32_t>(bytes.data() + META_CHECK_AT);
    if ((check != 0 || logged) && check != epoch_check(bytes)) return std::nullopt;
    return MetaRecord{base::load_le<std::uint64_t>(bytes.data() + META_EPOCH_AT), logged};
  } catch (const base::IoError&) {
    return std::nullopt;
  }
}

// Larger payloads are written on their own rather than copied.
constexpr std::size_t MAX_JOINED_PAYLOAD = 256 * 1024;

bool is_end_of_log(std::span<const std::uint8_t, ENTRY_HEADER_SIZE> header) {
  return std::all_of(header.begin(), header.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

bool is_known_entry_type(std::uint8_t byte) {
  return (byte >= 1 && byte <= 4) || byte == 100;
}

WalEntryHeader WalEntryHeader::from_bytes(std::span<const std::uint8_t, ENTRY_HEADER_SIZE> b) {
  WalEntryHeader h;
  h.entry_type = static_cast<WalEntryType>(b[0]);
  h.timestamp = base::load_le<std::uint64_t>(b.data() + 4);
  h.data_len = base::load_le<std::uint32_t>(b.data() + 12);
  h.checksum = base::load_le<std::uint32_t>(b.data() + 16);
  return h;
}

std::array<std::uint8_t, ENTRY_HEADER_SIZE> WalEntryHeader::to_bytes() const {
  std::array<std::uint8_t, ENTRY_HEADER_SIZE> b{};
  b[0] = static_cast<std::uint8_t>(entry_type);
  base::store_le(b.data() + 4, timestamp);
  base::store_le(b.data() + 12, data_len);
  base::store_le(b.data() + 16, checksum);
  return b;
}

WalEntry WalEntry::create(WalEntryType type, std::vector<std::uint8_t> payload) {
  WalEntry e;
  e.header.entry_type = type;
  e.header.data_len = static_cast<std::uint32_t>(payload.size());
  e.header.checksum = base::crc32(payload);
  e.data = std::move(payload);
  return e;
}

bool WalEntry::verify() const { return base::crc32(data) == header.checksum; }

std::string meta_path(const std::string& wal_path) { return wal_path + ".meta"; }

Wal Wal::open(const std::string& path) try {
  Wal wal;
  wal.path_ = path;
  // The epoch is read whatever the log holds: it must only ever grow, since
  // recovery compares it with the epochs stored in the checkpoint files
  // (recovery rule 4, docs/architecture.md).
  const std::optional<MetaRecord> meta = read_meta(meta_path(path));
  wal.logged_marked_ = meta && meta->logged;
  wal.truncation_epoch_ = meta ? meta->epoch : 0;
  // P.wal.meta says that synced records were logged under its epoch, and
  // the truncation that would have emptied the log rewrites it first: a log
  // without a complete record lost acknowledged writes. Refused before a
  // missing log is created anew.
  auto check_not_lost = [&](std::uint64_t records) {
    if (wal.logged_marked_ && records == 0) {
      throw RuvoError(ErrorKind::InvalidData,
                      "Write-ahead log is missing or empty, but " + meta_path(path) +
                          " records that writes were logged to it under epoch " +
                          std::to_string(wal.truncation_epoch_) + "; nothing was opened",
                      path);
    }
  };
  if (!base::exists(path)) check_not_lost(0);
  wal.file_ = base::File::open(path, O_RDWR | O_CREAT);
  const std::uint64_t length = wal.file_.size();
  try {
    wal.meta_file_ = base::File::open(meta_path(path), O_WRONLY | O_CREAT);
  } catch (const base::IoError&) {
    wal.meta_file_.reset();
  }
  wal.epoch_known_ = meta.has_value();
  if (length == 0) {
    check_not_lost(0);
    return wal;
  }

  std::uint64_t pos = 0;
  std::uint64_t largest = 0;
  std::uint64_t count = 0;
  std::array<std::uint8_t, ENTRY_HEADER_SIZE> raw;
  while (length - pos >= ENTRY_HEADER_SIZE) {
    wal.file_.read_exact_at(raw, pos);
    if (is_end_of_log(raw)) break;
    const auto h = WalEntryHeader::from_bytes(raw);
    if (h.data_len > MAX_ENTRY_DATA_LEN) {
      throw RuvoError(ErrorKind::InvalidData, suspicious_data_len(h.data_len, true), path);
    }
    const std::uint64_t next = pos + ENTRY_HEADER_SIZE + h.data_len;
    // A record whose payload runs past the end can only be the last one, left
    // by an interrupted append that was never synced and so never reported
    // as done: it is dropped with the torn tail below (recovery rule 4).
    if (next > length) break;
    if (is_known_entry_type(raw[0])) {
      if (h.timestamp > largest) largest = h.timestamp;
      ++count;
    }
    pos = next;
  }
  check_not_lost(count);
  wal.next_timestamp_ = largest + 1;
  wal.entry_count_ = count;
  // Bytes past the last complete record may be more than zeros: an append
  // cut off by a crash can leave its payload without its header. They are
  // cut off for good before anything is appended over them.
  if (pos < length) {
    wal.file_.set_size(pos);
    wal.file_.sync();
  }
  wal.end_ = pos;
  wal.capacity_ = pos;
  return wal;
} catch (const base::IoError& e) {
  throw io_error(e);
}

void Wal::grow(std::uint64_t needed) {
  constexpr std::uint64_t MIN_STEP = 64 * 1024;
  constexpr std::uint64_t MAX_STEP = 4 * 1024 * 1024;
  static constexpr std::array<std::uint8_t, 64 * 1024> ZEROS{};
  const std::uint64_t step = std::clamp(capacity_, MIN_STEP, MAX_STEP);
  const std::uint64_t from = capacity_;
  auto fill_to = [&](std::uint64_t target) {
    try {
      for (std::uint64_t at = from; at < target;) {
        const std::uint64_t n = std::min<std::uint64_t>(ZEROS.size(), target - at);
        file_.write_all_at(std::span(ZEROS.data(), n), at);
        at += n;
      }
    } catch (const base::IoError&) {
      try {
        file_.set_size(from);
      } catch (const base::IoError&) {
      }
      throw;
    }
    capacity_ = target;
  };
  const std::uint64_t target = std::max(needed, from + step);
  try {
    fill_to(target);
  } catch (const base::IoError&) {
    // On a nearly full disk the record may still fit without the step.
    if (target == needed) throw;
    fill_to(needed);
  }
}

void Wal::append(WalEntry entry) try {
  entry.header.timestamp = next_timestamp_++;
  const auto header = entry.header.to_bytes();
  const std::uint64_t start = end_;
  const std::uint64_t next = start + ENTRY_HEADER_SIZE + entry.data.size();
  if (next > capacity_) grow(next);
  try {
    if (entry.data.size() <= MAX_JOINED_PAYLOAD) {
      // One write per record: the header and the payload are joined in a
      // buffer kept across appends.
      joined_.resize(ENTRY_HEADER_SIZE + entry.data.size());
      std::copy(header.begin(), header.end(), joined_.begin());
      std::copy(entry.data.begin(), entry.data.end(), joined_.begin() + ENTRY_HEADER_SIZE);
      file_.write_all_at(joined_, start);
    } else {
      file_.write_all_at(header, start);
      file_.write_all_at(entry.data, start + ENTRY_HEADER_SIZE);
    }
  } catch (const base::IoError&) {
    // Keep the log aligned on record boundaries for the records that follow.
    try {
      file_.set_size(start);
      capacity_ = start;
    } catch (const base::IoError&) {
    }
    throw;
  }
  end_ = start + ENTRY_HEADER_SIZE + entry.data.size();
  ++entry_count_;
  ++appended_;
} catch (const base::IoError& e) {
  throw io_error(e);
}

// The syncer uses the file's descriptor, so it stops before the file closes.
// A forked child has the syncer's memory but not its thread, and its mutex
// in whatever state the fork found it: the child leaves it alone.
Wal::~Wal() {
  if (syncer_forked()) {
    static_cast<void>(syncer_.release());
  } else {
    syncer_.reset();
  }
}

bool Wal::syncer_forked() const { return syncer_ && syncer_pid_ != ::getpid(); }

void Wal::sync() { wait_synced(request_sync()); }

std::uint64_t Wal::request_sync() try {
  if (!logged_marked_ && entry_count_ != 0) {
    // The first records of an epoch: once they are durable, P.wal.meta says
    // so, before any of them is acknowledged. In this order a stop leaves
    // either unmarked records or marked durable ones, never a mark over a
    // log that lost nothing acknowledged. An epoch unknown at open is
    // written as the one assumed since (see distrust_epoch), above every
    // epoch the checkpoint files hold: the next open then replays every
    // record, as it would under the unknown one.
    file_.sync_data();
    try {
      write_meta(truncation_epoch_, true);
    } catch (const base::IoError&) {
      // The records are durable all the same; only their mark is missing,
      // and a P.wal.meta that cannot be written is not tried again.
    }
    logged_marked_ = true;
  }
  if (syncer_forked()) {
    file_.sync_data();
    return 0;  // nothing to wait for
  }
  if (!syncer_) {
    syncer_ = std::make_unique<WalSyncer>(file_.fd(), path_);
    syncer_pid_ = ::getpid();
  }
  syncer_->request(appended_);
  return appended_;
} catch (const base::IoError& e) {
  throw io_error(e);
}

void Wal::wait_synced(std::uint64_t ticket) try {
  if (ticket != 0 && syncer_) syncer_->wait(ticket);
} catch (const base::IoError& e) {
  throw io_error(e);
}

void Wal::write_meta(std::uint64_t epoch, bool logged) {
  std::array<std::uint8_t, META_FILE_SIZE> meta{};
  meta[META_FLAG_AT] = logged ? 1 : 0;
  base::store_le(meta.data() + META_EPOCH_AT, epoch);
  base::store_le(meta.data() + META_CHECK_AT, epoch_check(meta));
  if (meta_file_) {
    meta_file_->write_all_at(meta, 0);
    meta_file_->set_size(META_FILE_SIZE);  // a longer file would not read as an epoch
    meta_file_->sync();
  } else {
    base::File f = base::File::open(meta_path(path_), O_WRONLY | O_CREAT | O_TRUNC);
    f.write_all_at(meta, 0);
    f.sync();
  }
}

// The epoch advances before the log is emptied. A main file or records
// snapshot stores the epoch its records were logged under; were the log
// emptied first, a process stopping in between would leave that epoch in
// P.wal.meta, and the records logged after the next open, stamped from 0
// again, would look covered by the checkpoint and be skipped at replay. In
// this order the stop leaves covered records under a newer epoch instead,
// and replaying them again changes nothing.
void Wal::truncate() try {
  const std::uint64_t epoch = truncation_epoch_ + 1;
  write_meta(epoch, false);
  truncation_epoch_ = epoch;
  epoch_known_ = true;
  logged_marked_ = false;
  file_.set_size(0);
  end_ = 0;
  capacity_ = 0;
  entry_count_ = 0;
  if (syncer_ && !syncer_forked()) syncer_->settle(appended_);
} catch (const base::IoError& e) {
  throw io_error(e);
}

std::vector<WalEntry> Wal::entries_after_checkpoint(std::vector<std::uint64_t>* damaged) const try {
  std::vector<WalEntry> entries;
  std::optional<std::size_t> after_checkpoint;
  // Records that failed their checksum since the last one that verified.
  std::size_t failed = 0;
  std::array<std::uint8_t, ENTRY_HEADER_SIZE> raw;
  const std::uint64_t length = std::min(file_.size(), end_);
  std::uint64_t pos = 0;
  for (;;) {
    if (length - pos < ENTRY_HEADER_SIZE) break;
    file_.read_exact_at(raw, pos);
    if (is_end_of_log(raw)) break;
    const auto h = WalEntryHeader::from_bytes(raw);
    if (!is_known_entry_type(raw[0])) {
      if (h.data_len > MAX_ENTRY_DATA_LEN) {
        throw RuvoError(ErrorKind::InvalidData, suspicious_data_len(h.data_len, true), path_);
      }
      pos += ENTRY_HEADER_SIZE + h.data_len;
      continue;
    }
    if (h.data_len > MAX_ENTRY_DATA_LEN) {
      throw RuvoError(ErrorKind::InvalidData, suspicious_data_len(h.data_len, false), path_);
    }
    // Checked before allocating, so a corrupt length costs no memory.
    if (length - pos - ENTRY_HEADER_SIZE < h.data_len) {
      throw RuvoError(ErrorKind::UnexpectedEof, EOF_MESSAGE, path_);
    }
    WalEntry e;
    e.header = h;
    e.data.resize(h.data_len);
    file_.read_exact_at(e.data, pos + ENTRY_HEADER_SIZE);
    pos += ENTRY_HEADER_SIZE + h.data_len;
    if (!e.verify()) {
      ++failed;
      continue;
    }
    const bool is_checkpoint = h.entry_type == WalEntryType::Checkpoint;
    if (damaged) {
      if (is_checkpoint) {
        damaged->clear();
      } else {
        damaged->insert(damaged->end(), failed, h.timestamp);
      }
    }
    failed = 0;
    entries.push_back(std::move(e));
    if (is_checkpoint) after_checkpoint = entries.size();
  }
  if (after_checkpoint) entries.erase(entries.begin(), entries.begin() + *after_checkpoint);
  return entries;
} catch (const base::IoError& e) {
  throw io_error(e);
}

void Wal::distrust_epoch(std::uint64_t assumed) {
  epoch_known_ = false;
  truncation_epoch_ = assumed;
}

std::optional<std::uint64_t> Wal::max_timestamp() const {
  if (entry_count_ == 0) return std::nullopt;
  return next_timestamp_ == 0 ? 0 : next_timestamp_ - 1;
}

}  // namespace ruvonex::ruvo::wal
