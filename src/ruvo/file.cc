/*
 * Creates or opens the on-disk files of a database under an exclusive lock, appends changes to its
 * log and hands recovery what the files held. Both create and open end in a handle that owns the
 * locked main file, the log, and an in-memory header and configuration. An open works from the end
 * inward: the footer gives the manifest's offset, and the manifest's configuration then overrides
 * header fields. The mapping must be in the handle before segments or metadata offsets are read
 * from it. After an open with record views, keep_opened_metadata has to run before the stored
 * metadata offsets may be used.
 */
#include "src/ruvo/file.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "src/base/bytes.h"
#include "src/base/endian.h"
#include "src/ruvo/error.h"
#include "src/ruvo/wal_payload.h"
#include "src/types/compact/error.h"

namespace ruvonex::ruvo::file {
namespace {

using header::FOOTER_SIZE;
using header::HEADER_SIZE;
using header::MANIFEST_HEADER_SIZE;

// Used both for a file too short to hold a header and a footer and for a footer that fails its
// check.
constexpr const char* FOOTER_MESSAGE =
    "Invalid or missing RuvoFooter. Legacy V1 files are no longer supported.";

// How long an open waits for the lock before it fails. A process that dies
// holding the lock may release it a moment after its exit is reported (the
// system drops a dying process's open file late where anything besides its
// descriptor table refers to it); a holder that lives on keeps it, and the
// open fails after the wait.
constexpr std::chrono::milliseconds LOCK_WAIT{2000};
// Cap on the doubling pause between attempts: 1, 2, 4, 8, 16, 32, then 50 ms each time.
constexpr std::chrono::milliseconds LOCK_POLL_MAX{50};

// Being noreturn, it can end a catch block in a function that returns a value, as in
// read_manifest.
[[noreturn]] void invalid(const std::string& message, const std::string& path) {
  throw RuvoError(ErrorKind::InvalidData, message, path);
}

// The manifest block located by the footer, checked against the map.
manifest::RuvoManifest read_manifest(std::span<const std::uint8_t> file,
                                     std::uint64_t manifest_offset, const std::string& path,
                                     manifest::ReverseIds reverse_ids,
                                     manifest::RecordTable table) {
  const std::uint64_t length = file.size();
  // The offset comes from the file. Without this test a value near 2^64 would wrap in the sum
  // below and pass the bounds check.
  if (manifest_offset > std::numeric_limits<std::uint64_t>::max() - MANIFEST_HEADER_SIZE) {
    invalid("Manifest offset overflow", path);
  }
  if (manifest_offset + MANIFEST_HEADER_SIZE > length) invalid("Manifest header out of bounds", path);
  header::ManifestHeader mh;
  // The block starts with two little-endian 32-bit numbers, the data length and then its checksum
  // at byte 4.
  mh.length = base::load_le<std::uint32_t>(file.data() + manifest_offset);
  mh.crc = base::load_le<std::uint32_t>(file.data() + manifest_offset + 4);
  const std::uint64_t data_start = manifest_offset + MANIFEST_HEADER_SIZE;
  if (data_start > std::numeric_limits<std::uint64_t>::max() - mh.length) {
    invalid("Manifest length overflow", path);
  }
  // Data may end exactly at the end of the span; one byte more fails.
  if (data_start + mh.length > length) invalid("Manifest data out of bounds", path);
  const auto data = file.subspan(data_start, mh.length);
  // The checksum is compared before decoding, so damaged bytes are reported as corruption and not
  // as a decoding error.
  if (!mh.verify(data)) invalid("Manifest CRC mismatch - data may be corrupted", path);
  try {
    // With RecordTable::Views the result points into the given bytes, so the mapping behind them
    // has to outlive it.
    return manifest::RuvoManifest::decode(data, reverse_ids, table);
  } catch (const types::compact::DecodeError& e) {
    invalid(std::string("Failed to decode manifest: ") + e.what(), path);
  }
}

// An absent key gives nullopt, which keeps it apart from a key stored with the value 0.
std::optional<std::uint64_t> config_value(const manifest::ConfigMap& config, std::string_view key) {
  auto it = config.find(std::string(key));
  if (it == config.end()) return std::nullopt;
  return it->second;
}

// Leaves the field as it was when the key is absent or its value exceeds 32 bits, so the caller's
// earlier value acts as the default.
void apply_u32(const manifest::ConfigMap& config, std::string_view key, std::uint32_t* field) {
  auto v = config_value(config, key);
  if (v && *v <= std::numeric_limits<std::uint32_t>::max()) *field = static_cast<std::uint32_t>(*v);
}

}  // namespace

// Only the last path component is examined: "my.dir/db" becomes "my.dir/db.ruvo" and "db.v2"
// becomes "db.v2.ruvo", while "db.ruvo" stays. A bare ".ruvo" has its dot at position 0, counts as
// having no extension and becomes ".ruvo.ruvo".
std::string RuvoFile::compute_ruvo_path(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (name != ".." && dot != std::string::npos && dot != 0 &&
      std::string_view(name).substr(dot) == MAIN_FILE_EXTENSION) {
    return path;
  }
  return path + std::string(MAIN_FILE_EXTENSION);
}

// The side files are named after the path as the caller gave it, not after the main file: "a"
// gives "a.ruvo" but "a.vecs", while "a.ruvo" gives "a.ruvo.vecs". Opening one database by both
// spellings would therefore look for different side files.
RuvoFile::RuvoFile(const std::string& database_path, base::File main_file, wal::Wal wal)
    : path_(compute_ruvo_path(database_path)),
      file_(std::move(main_file)),
      wal_(std::move(wal)),
      vec_path_(compute_vecs_path(database_path)),
      records_path_(compute_records_path(database_path)) {}

// The closing thread must be joined first, since destroying a std::thread that is still joinable
// ends the process.
RuvoFile::~RuvoFile() { finish_retiring(); }

// Makes a single attempt without waiting; open_locked does the waiting for an open.
void RuvoFile::lock_exclusive(const base::File& file) {
  if (!file.try_lock_exclusive()) {
    throw RuvoError(ErrorKind::WouldBlock, "Database is locked by another process", file.path());
  }
}

void RuvoFile::check_files_in_place() const {
  // The lock guards the file the handle opened; once the path names
  // another one, a checkpoint would replace or remove files of whatever
  // database lives there now.
  if (!file_.is_at_path()) {
    throw RuvoError(ErrorKind::Other,
                    "Database file was removed or replaced while the database was open", path_);
  }
}

base::File RuvoFile::open_locked(const std::string& main_path) {
  // Set once, before the first attempt, so reopening a replaced file does not start the wait
  // afresh.
  const auto deadline = std::chrono::steady_clock::now() + LOCK_WAIT;
  std::chrono::milliseconds pause{1};
  for (;;) {
    // The path is opened again on each outer round, because a lock belongs to the file that was
    // opened and not to its name.
    base::File file = base::File::open(main_path, O_RDWR);
    for (;;) {
      if (file.try_lock_exclusive()) {
        // A holder that rewrote the file while this open waited has moved
        // a new file to the name; the lock of the old one guards nothing.
        if (file.is_at_path()) return file;
        // Leaves only the inner loop. The stale file is closed as it goes out of scope, and the
        // next round opens whatever the name now refers to.
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      // Past the deadline this makes one last attempt, which throws WouldBlock if the lock is
      // still held.
      if (now >= deadline) lock_exclusive(file);
      // The pause is cut to the time left: with 10 ms to go, a 50 ms pause becomes 10 ms.
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, LOCK_POLL_MAX);
    }
  }
}

std::unique_ptr<RuvoFile> RuvoFile::create(const std::string& path, std::uint32_t dimensions) {
  NewDatabaseSettings settings;
  settings.dimensions = dimensions;
  return create(path, settings);
}

// The function-level try turns each IoError from the steps below into the error made by io_error;
// a RuvoError, such as the one for a held lock, passes through unchanged.
std::unique_ptr<RuvoFile> RuvoFile::create(const std::string& path,
                                           const NewDatabaseSettings& settings) try {
  const std::string main_path = compute_ruvo_path(path);
  // Recovery rule 1 (docs/architecture.md): the file is written whole under
  // a second name and only then linked to the main name, so a crash while creating leaves no main file at all,
  // never a half-written one; the link also fails, changing nothing, when a
  // main file exists. The lock on the new file keeps a concurrent creator
  // out and stays with the main file.
  const std::string new_path = main_path + ".new";
  base::File file = base::File::open(new_path, O_RDWR | O_CREAT);
  lock_exclusive(file);
  // Emptied only once the lock is held. Truncating while opening would wipe the file of a creator
  // still at work; here it clears just what an interrupted creation left.
  file.set_size(0);

  header::RuvoHeader h;
  h.dimensions = settings.dimensions;
  h.metric = settings.metric;
  h.hnsw_m = settings.hnsw_m;
  h.hnsw_ef_construction = settings.hnsw_ef_construction;
  h.hnsw_ef_search = settings.hnsw_ef_search;
  manifest::RuvoManifest initial;
  // Quantization is recorded twice, in the manifest's configuration and as the header's code, the
  // same pair that put_config keeps in step.
  if (settings.quantization) {
    initial.config["quantization"] = 1;
    h.quantization = header::quantization_from_byte(1);
  }
  if (settings.multivec_config) put_muvera_config(initial.config, *settings.multivec_config);
  file.write_all_at(h.to_bytes(), 0);
  const auto encoded = initial.encode();
  const auto mh = header::ManifestHeader::create(encoded);
  const std::uint64_t manifest_offset = HEADER_SIZE;
  file.write_all_at(mh.to_bytes(), manifest_offset);
  file.write_all_at(encoded, manifest_offset + MANIFEST_HEADER_SIZE);
  // This is the length up to the footer, not of the whole file. A 100-byte manifest puts the
  // footer at HEADER_SIZE + MANIFEST_HEADER_SIZE + 100, which is where open finds it by
  // subtracting FOOTER_SIZE from the file's length.
  const std::uint64_t total_len = manifest_offset + MANIFEST_HEADER_SIZE + encoded.size();
  file.write_all_at(header::RuvoFooter::create(manifest_offset, total_len).to_bytes(), total_len);
  // The content must reach the disk before the link below, or a crash could leave the main name on
  // a file with missing data.
  file.sync();
  try {
    base::link(new_path, main_path);
  } catch (const base::IoError&) {
    // The link failed, for example because the main file exists, so only the second name is taken
    // away before the error goes on.
    base::remove_file(new_path);
    throw;
  }
  base::remove_file(new_path);
  // Makes the changed folder entries durable; syncing the file alone covers its content but not
  // necessarily its name.
  base::sync_folder(base::parent_folder(main_path));
  // The file was opened under its second name, which is gone by now. Error messages and the check
  // in check_files_in_place need the main name.
  file.set_path(main_path);

  wal::Wal log = wal::Wal::open(compute_wal_path(path));
  std::unique_ptr<RuvoFile> handle(new RuvoFile(path, std::move(file), std::move(log)));
  handle->header_ = h;
  handle->config_ = std::move(initial.config);
  // Set after the manifest was encoded, so the new file carries the dimensions in its header only.
  // An open that finds no such key keeps the header's value.
  handle->config_["dimensions"] = settings.dimensions;
  return handle;
} catch (const base::IoError& e) {
  throw io_error(e);
}

std::unique_ptr<RuvoFile> RuvoFile::open(const std::string& path,
                                         manifest::ReverseIds reverse_ids,
                                         manifest::RecordTable table) try {
  const std::string main_path = compute_ruvo_path(path);
  base::File file = open_locked(main_path);
  // A creation that stopped between linking and unlinking left its second
  // name behind.
  try {
    // Runs with the main file's lock held. A failure is ignored because the open reads nothing
    // from the second name.
    base::remove_file(main_path + ".new");
  } catch (const base::IoError&) {
  }

  // Recovery rule 1: a damaged footer, header or manifest fails the open.
  const std::uint64_t length = file.size();
  // Also keeps the subtraction below from wrapping around on a file shorter than a footer.
  if (length < HEADER_SIZE + FOOTER_SIZE) invalid(FOOTER_MESSAGE, main_path);
  std::array<std::uint8_t, FOOTER_SIZE> footer_bytes;
  file.read_exact_at(footer_bytes, length - FOOTER_SIZE);
  const auto footer = header::RuvoFooter::from_bytes(footer_bytes);
  if (!footer.verify()) invalid(FOOTER_MESSAGE, main_path);
  std::array<std::uint8_t, HEADER_SIZE> header_bytes;
  file.read_exact_at(header_bytes, 0);
  header::RuvoHeader h;
  try {
    h = header::RuvoHeader::from_bytes(header_bytes);
  } catch (const RuvoError& e) {
    // Raised again with the main file's path added to the header's own message.
    invalid(e.message(), main_path);
  }
  base::SharedMapping map = map_main(file, length);
  wal::Wal log = wal::Wal::open(compute_wal_path(path));
  manifest::RuvoManifest m = read_manifest(map.bytes(), footer.manifest_offset, main_path, reverse_ids, table);

  std::unique_ptr<RuvoFile> handle(new RuvoFile(path, std::move(file), std::move(log)));
  // The handle takes over the mapping that the manifest was decoded from, because record views may
  // point into it.
  handle->mmap_ = std::move(map);
  handle->config_ = m.config;
  const auto& config = handle->config_;
  auto count = config_value(config, "count");
  // Without a stored count, the ids are counted. They sit in the map or in the views depending on
  // the table argument, so the sum covers either form.
  h.count = count ? *count : m.id_to_index.size() + m.id_views.size();
  // Configuration values win over those read from the header; a missing or oversized one leaves
  // the header's in place.
  apply_u32(config, "dimensions", &h.dimensions);
  apply_u32(config, "hnsw_m", &h.hnsw_m);
  apply_u32(config, "hnsw_ef_construction", &h.hnsw_ef_construction);
  apply_u32(config, "hnsw_ef_search", &h.hnsw_ef_search);
  if (auto metric = config_value(config, "metric")) {
    // Only the low byte counts, so 258 is read as code 2.
    h.metric = types::metric_from_byte(static_cast<std::uint8_t>(*metric & 0xFF));
  }
  handle->header_ = h;
  if (!m.metadata_views.empty()) {
    // Where the file holds each slot's metadata text, for slots an id owns
    // (the last text of a repeated slot counts, as for the reader).
    std::uint64_t slots = 0;
    for (const manifest::IdView& id : m.id_views) {
      // One past the highest slot in use: ids in slots 0 and 3 give 4. Widening before adding
      // keeps the largest 32-bit slot from wrapping to 0.
      slots = std::max<std::uint64_t>(slots, std::uint64_t{id.slot} + 1);
    }
    const std::uint8_t* base = handle->mmap_.bytes().data();
    handle->metadata_entry_offsets_.assign(slots, 0);
    handle->metadata_entry_lengths_.assign(slots, 0);
    for (const manifest::MetadataView& view : m.metadata_views) {
      // Text for a slot beyond the last owned one has no entry in the arrays and is dropped.
      if (view.slot >= slots) continue;
      const auto* text = reinterpret_cast<const std::uint8_t*>(view.json.data());
      // The view points into the mapping, so its distance from the start of the mapping is the
      // text's offset in the file.
      handle->metadata_entry_offsets_[view.slot] = static_cast<std::uint64_t>(text - base);
      handle->metadata_entry_lengths_[view.slot] = static_cast<std::uint32_t>(view.json.size());
    }
    handle->metadata_copies_ = MetadataCopies::OpenedUnchecked;
  }
  // Has to come after the mapping is in place and before segment_bytes is called, which looks up
  // nodes in manifest_ and reads them from mmap_.
  handle->manifest_ = std::move(m);
  if (auto index = handle->segment_bytes(manifest::SegmentType::IndexMetadata)) {
    // Copied out of the mapping, so the bytes stay valid when the main file is mapped anew.
    handle->hnsw_index_bytes_.emplace(index->begin(), index->end());
  }
  // The file is used only when the key is exactly 1. A named file that does not exist is no error
  // here; the handle simply has no vector rows.
  if (config_value(config, "vec_file") == 1u && base::exists(handle->vec_path_)) {
    handle->vec_file_ = base::File::open(handle->vec_path_, O_RDWR);
    const std::uint64_t vec_length = handle->vec_file_.size();
    // A mapping of length zero is not possible, so an empty file stays open but unmapped and
    // has_vec_file reports false.
    if (vec_length > 0) handle->vec_mmap_ = map_rows(handle->vec_file_, vec_length);
  }
  return handle;
} catch (const base::IoError& e) {
  throw io_error(e);
}

// Narrows the offsets noted by open to the slots whose record still holds the same text. The state
// changes on the way out, so a second call returns at once.
void RuvoFile::keep_opened_metadata(const MetadataTextWalk& walk) {
  if (metadata_copies_ != MetadataCopies::OpenedUnchecked) return;
  std::vector<std::uint32_t>& lengths = metadata_entry_lengths_;
  const std::span<const std::uint8_t> main = mmap_.bytes();
  // With nothing to copy from, the notes are dropped and the state set as if no entries were
  // known.
  if (!opened_metadata_reuse_.load() || main.empty()) {
    lengths.clear();
    metadata_entry_offsets_.clear();
    metadata_copies_ = MetadataCopies::Written;
    return;
  }
  // Starts at zero, so a slot that the walk never names counts as changed.
  std::vector<std::uint8_t> held(lengths.size(), 0);
  walk([&](std::uint32_t slot, std::string_view text) {
    // The length is compared first, which settles most changed texts without reading the file's
    // bytes.
    if (slot >= lengths.size() || lengths[slot] != text.size()) return;
    const std::uint64_t at = metadata_entry_offsets_[slot];
    // Written as a subtraction because at plus the size could wrap. With 1000 mapped bytes, an
    // offset of 990 and a text of 20, only 10 bytes remain and the slot is passed over.
    if (at > main.size() || text.size() > main.size() - at) return;
    held[slot] = base::text_of(main.subspan(at, text.size())) == text ? 1 : 0;
  });
  for (std::size_t slot = 0; slot < lengths.size(); ++slot) {
    // Length 0 marks a slot as having no text to copy.
    if (!held[slot]) lengths[slot] = 0;
  }
  metadata_copies_ = MetadataCopies::OpenedTexts;
}

base::SharedMapping RuvoFile::map_main(const base::File& file, std::uint64_t length) {
  // Through an open file of its own: a mapping keeps its open file alive
  // until the address space it lies in is torn down, which for a killed
  // process may come after its exit is reported. Mapped through the locked
  // one, it would keep the lock a moment past the process.
  return base::SharedMapping::map(file.reopen(O_RDWR), length);
}

std::optional<std::span<const std::uint8_t>> RuvoFile::segment_bytes(
    manifest::SegmentType type) const {
  if (!mmap_.is_mapped()) return std::nullopt;
  // Picks only a node that lies within the mapped size, which is what keeps the subspan below in
  // range. The returned span is valid only while this mapping stays in place.
  auto node = manifest::first_node_inside(manifest_.nodes, type, mmap_.size());
  if (!node) return std::nullopt;
  return std::span<const std::uint8_t>(mmap_.bytes().subspan(node->offset, node->length));
}

// Changes the header held in memory and neither writes to the file nor touches the configuration
// map.
void RuvoFile::set_hnsw_params(std::uint16_t m, std::uint16_t ef_construction,
                               std::uint16_t ef_search) {
  header_.hnsw_m = m;
  header_.hnsw_ef_construction = ef_construction;
  header_.hnsw_ef_search = ef_search;
}

void RuvoFile::put_config(std::string_view key, std::uint64_t value) {
  if (key == "dimensions") {
    // Checked before anything is assigned, so a refused value leaves both the header and the map
    // unchanged.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      throw RuvoError(ErrorKind::InvalidInput, "dimensions overflow u32");
    }
    header_.dimensions = static_cast<std::uint32_t>(value);
  } else if (key == "quantization") {
    header_.quantization = header::quantization_from_byte(static_cast<std::uint8_t>(value & 0xFF));
  }
  // The map keeps the whole value, even where the header took only its low byte.
  config_.insert_or_assign(std::string(key), value);
}

// Always throws, since the handle does not hold the records; the checkpoints that do the work are
// given a RecordSource.
void RuvoFile::checkpoint() {
  throw RuvoError(ErrorKind::Other,
                  "RuvoFile::checkpoint requires a snapshot (use checkpoint_from_snapshot)");
}

// The one way into the log for the log_ methods. It requests no sync itself; that is left to sync,
// or to request_sync with wait_synced.
void RuvoFile::append_log(wal::WalEntryType type, std::vector<std::uint8_t> payload) {
  wal_.append(wal::WalEntry::create(type, std::move(payload)));
}

void RuvoFile::log_insert(std::string_view id, std::span<const float> vector, std::string_view metadata_json,
                          std::optional<std::string_view> text) {
  append_log(wal::WalEntryType::InsertNode, wal::encode_wal_insert(id, vector, metadata_json, text));
}

// Goes through the entries in the order the log returns them, so for an id logged more than once
// the last call tells its latest state. A deletion and an insert without text look the same to fn.
void RuvoFile::for_each_logged_text(
    const std::function<void(std::string_view id, std::optional<std::string_view> text)>& fn) const {
  for (const wal::WalEntry& entry : wal_.entries_after_checkpoint()) {
    try {
      if (entry.header.entry_type == wal::WalEntryType::InsertNode) {
        const wal::WalInsertData insert = wal::parse_wal_insert(entry.data);
        // The id and text belong to the entry parsed in this step, so fn must copy whatever it
        // wants to keep.
        fn(insert.id, insert.text ? std::optional<std::string_view>(*insert.text) : std::nullopt);
      } else if (entry.header.entry_type == wal::WalEntryType::DeleteNode) {
        fn(wal::parse_wal_delete(entry.data).id, std::nullopt);
      }
    } catch (const RuvoError&) {
      // Passed over, as the replay at open passes over it.
    }
  }
}

void RuvoFile::log_delete(std::string_view id) {
  append_log(wal::WalEntryType::DeleteNode, wal::encode_wal_delete(id));
}

void RuvoFile::log_insert_edge(std::string_view from_id, std::string_view to_id,
                               std::string_view edge_type, float weight,
                               std::optional<std::span<const std::uint8_t>> metadata) {
  // Absent metadata is logged as an empty span, so the log does not tell the two apart.
  append_log(wal::WalEntryType::InsertEdge,
             wal::encode_wal_insert_edge(from_id, to_id, edge_type, weight,
                                         metadata.value_or(std::span<const std::uint8_t>{})));
}

void RuvoFile::log_delete_edge(std::string_view from_id, std::string_view to_id,
                               std::string_view edge_type) {
  append_log(wal::WalEntryType::DeleteEdge, wal::encode_wal_delete_edge(from_id, to_id, edge_type));
}

// Each member is exchanged for an empty value, which leaves manifest_ in a defined state instead
// of a moved-from one. The segment nodes stay, so segment_bytes keeps working. Views handed out
// still point into the handle's mapping and must be used before it is replaced.
manifest::RuvoManifest RuvoFile::take_record_table() {
  manifest::RuvoManifest out;
  out.deleted = std::exchange(manifest_.deleted, Bitmap());
  out.id_to_index = std::exchange(manifest_.id_to_index, {});
  out.index_to_id = std::exchange(manifest_.index_to_id, {});
  out.metadata = std::exchange(manifest_.metadata, {});
  out.metadata_index = std::exchange(manifest_.metadata_index, std::nullopt);
  out.multivec_offsets = std::exchange(manifest_.multivec_offsets, std::nullopt);
  out.sparse_index_bytes = std::exchange(manifest_.sparse_index_bytes, std::nullopt);
  out.edge_store_bytes = std::exchange(manifest_.edge_store_bytes, std::nullopt);
  out.id_views = std::exchange(manifest_.id_views, {});
  out.metadata_views = std::exchange(manifest_.metadata_views, {});
  return out;
}

// Without an epoch there is no cutoff, even if a timestamp is stored; an epoch without a timestamp
// gives a cutoff whose second part is empty.
std::optional<ReplayCutoff> RuvoFile::manifest_wal_replay_cutoff() const {
  auto epoch = config_value(config_, "manifest_wal_epoch");
  if (!epoch) return std::nullopt;
  return ReplayCutoff{*epoch, config_value(config_, "manifest_wal_max_ts")};
}

std::optional<std::strong_ordering> RuvoFile::records_time_vs_ruvo() const {
  auto records = base::modification_time(records_path_);
  auto main = base::modification_time(path_);
  if (!records || !main) return std::nullopt;
  // Greater means that the records snapshot was modified later than the main file.
  return *records <=> *main;
}

}  // namespace ruvonex::ruvo::file
