// The main-file rewrite: the only writer of the main file after creation.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "src/base/atomic_replace.h"
#include "src/base/buffered_writer.h"
#include "src/base/bytes.h"
#include "src/base/crc32.h"
#include "src/ruvo/error.h"
#include "src/ruvo/file.h"
#include "src/types/compact/writer.h"

namespace ruvonex::ruvo::file {
namespace {

constexpr std::uint64_t SEGMENT_ALIGN = 8192;
// The small pieces of an encoded manifest are gathered into writes of this
// size; larger ones are written as they are.
constexpr std::size_t MANIFEST_WRITE_BUFFER = std::size_t{1} << 20;

std::uint64_t align_up(std::uint64_t v) { return (v + SEGMENT_ALIGN - 1) / SEGMENT_ALIGN * SEGMENT_ALIGN; }

void check_segment_size(std::span<const std::uint8_t> bytes, const std::string& path) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw RuvoError(ErrorKind::InvalidInput, "Segment data exceeds u32::MAX bytes", path);
  }
}

}  // namespace

void put_muvera_config(manifest::ConfigMap& config, const PersistedMuveraConfig& mv) {
  config["muvera_repetitions"] = mv.repetitions;
  config["muvera_partition_bits"] = mv.partition_bits;
  config["muvera_seed"] = mv.seed;
  config["muvera_token_dim"] = mv.token_dim;
  if (mv.d_proj) config["muvera_d_proj"] = *mv.d_proj;
  if (mv.pool_factor) config["muvera_pool_factor"] = *mv.pool_factor;
  if (mv.max_tokens) config["muvera_max_tokens"] = *mv.max_tokens;
}

manifest::ConfigMap RuvoFile::rewritten_config(std::uint64_t live_count, const CheckpointOptions& options,
                                               std::optional<std::uint32_t> named_rows_crc) const {
  manifest::ConfigMap config = config_;
  config["count"] = live_count;
  config["dimensions"] = header_.dimensions;
  config["hnsw_m"] = header_.hnsw_m;
  config["hnsw_ef_construction"] = header_.hnsw_ef_construction;
  config["hnsw_ef_search"] = header_.hnsw_ef_search;
  config["metric"] = types::metric_to_byte(header_.metric);
  // The replay cut-off: records up to this timestamp under this epoch are in
  // the new file, in case the process stops before the log is truncated.
  config["manifest_wal_epoch"] = wal_.truncation_epoch();
  if (auto max_ts = wal_.max_timestamp()) {
    config["manifest_wal_max_ts"] = *max_ts;
  } else {
    config.erase("manifest_wal_max_ts");
  }
  if (vec_mmap_) config["vec_file"] = 1;
  // The checksum of the rows this file names (see named_rows_crc); a file
  // without it, also one with its vectors inline, is read unchecked.
  config.erase(VEC_ROWS_CRC_KEY);
  if (named_rows_crc) config[VEC_ROWS_CRC_KEY] = *named_rows_crc;
  if (options.multivec_config) put_muvera_config(config, *options.multivec_config);
  return config;
}

void RuvoFile::retire_replaced_main_file(base::File replaced) {
  finish_retiring();
  try {
    retiring_ = std::thread([file = std::move(replaced)]() mutable { file = base::File(); });
  } catch (const std::system_error&) {
    // The thread's function, and the file with it, is gone: it was closed here.
  }
}

void RuvoFile::finish_retiring() noexcept {
  if (retiring_.joinable()) retiring_.join();
}

void RuvoFile::write_ruvo_manifest(const RecordSource& records, const CheckpointOptions& options,
                                   bool inline_vectors, const Bitmap* changed) try {
  // The file in force, mapped until the new table is encoded: the entries
  // of unchanged slots are read back from it.
  base::SharedMapping previous = std::move(mmap_);
  const bool reuse = changed != nullptr && !options.slots_renumbered && previous.is_mapped() &&
                     metadata_copies_ != MetadataCopies::OpenedUnchecked;
  const bool opened_texts = metadata_copies_ == MetadataCopies::OpenedTexts;
  std::uint64_t copied_opened_texts = 0;
  std::vector<std::uint64_t> entry_offsets;
  std::vector<std::uint32_t> entry_lengths;
  const std::uint64_t live_count = records.live_count();
  manifest::RuvoManifest m;
  // The folder is synced below, once the stale records snapshot is gone too.
  base::ReplaceOptions replace;
  replace.sync_folder = false;
  const auto write = [&](const base::File& tmp) {
    const std::string& tmp_path = tmp.path();
    header::RuvoHeader h = header_;
    h.count = live_count;
    tmp.write_all_at(h.to_bytes(), 0);

    std::uint64_t end = SEGMENT_ALIGN;
    if (inline_vectors && header_.dimensions != 0) {
      // Node i is slot i's vector: the reader takes the node's index as its slot.
      const std::uint32_t n = records.slot_count();
      const std::uint64_t row = row_bytes();
      if (row > std::numeric_limits<std::uint32_t>::max()) {
        throw RuvoError(ErrorKind::InvalidInput, "Segment data exceeds u32::MAX bytes", tmp_path);
      }
      write_all_rows(tmp, SEGMENT_ALIGN, records, n, tmp_path);
      const Bitmap deleted = records.deleted_bitmap();
      m.nodes.reserve(n);
      for (std::uint32_t s = 0; s < n; ++s) {
        m.nodes.push_back({SEGMENT_ALIGN + std::uint64_t{s} * row,
                           deleted.contains(s) ? 0u : static_cast<std::uint32_t>(row),
                           manifest::SegmentType::Vectors});
      }
      end = SEGMENT_ALIGN + std::uint64_t{n} * row;
    }
    if (options.hnsw_bytes) {
      check_segment_size(*options.hnsw_bytes, tmp_path);
      const std::uint64_t at = align_up(end);
      tmp.write_all_at(*options.hnsw_bytes, at);
      m.nodes.push_back({at, static_cast<std::uint32_t>(options.hnsw_bytes->size()),
                         manifest::SegmentType::IndexMetadata});
      end = at + options.hnsw_bytes->size();
    }
    if (options.multivec_bytes) {
      check_segment_size(*options.multivec_bytes, tmp_path);
      const std::uint64_t at = align_up(end);
      tmp.write_all_at(*options.multivec_bytes, at);
      m.nodes.push_back({at, static_cast<std::uint32_t>(options.multivec_bytes->size()),
                         manifest::SegmentType::MultiVectors});
      end = at + options.multivec_bytes->size();
    }

    // The table goes straight into its encoding: maps of every id and
    // metadata text would hold the whole table a second time, over the
    // peak of the flush.
    manifest::RecordTableEncoder table;
    // The slots this file names, whose rows of P.vecs its checksum covers.
    const bool rows_in_vector_file = vec_mmap_ != nullptr && !inline_vectors;
    std::vector<std::uint32_t> named;
    try {
      table.reserve(live_count, live_count);
      if (rows_in_vector_file) named.reserve(live_count);
      records.for_each_id([&](std::string_view id, std::uint32_t slot) {
        table.add_id(id, slot);
        if (rows_in_vector_file) named.push_back(slot);
      });
      m.max_node_id = table.max_slot();
      m.deleted = records.deleted_bitmap();
      const std::span<const std::uint8_t> old = previous.bytes();
      const auto opened_text = [&](std::size_t slot) -> std::optional<std::string_view> {
        const std::uint64_t at = metadata_entry_offsets_[slot];
        const std::uint32_t length = metadata_entry_lengths_[slot];
        if (length == 0 || at > old.size() || length > old.size() - at) return std::nullopt;
        return base::text_of(old.subspan(at, length));
      };
      // Which texts of the opened file are what encoding their records'
      // metadata would write, checked on the pool before the walk: one
      // core's pass over every text is much of the first rewrite's time.
      std::vector<std::uint8_t> dump_form;
      if (reuse && opened_texts) {
        dump_form.assign(metadata_entry_lengths_.size(), 0);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, dump_form.size(), 1024),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                            for (std::size_t slot = range.begin(); slot < range.end(); ++slot) {
                              const auto text = opened_text(slot);
                              dump_form[slot] = text && types::JsonValue::is_dump_form(*text) ? 1 : 0;
                            }
                          });
      }
      std::vector<std::uint8_t> entry_head;  // a slot and a text length, encoded
      entry_head.reserve(20);                // two LEB128 numbers of up to 10 bytes
      const auto taken = [&](std::uint32_t slot) {
        if (m.deleted.contains(slot)) return true;
        if (!reuse || slot >= metadata_entry_lengths_.size() || metadata_entry_lengths_[slot] == 0 ||
            changed->contains(slot)) {
          return false;
        }
        const std::uint64_t at = metadata_entry_offsets_[slot];
        const std::uint32_t length = metadata_entry_lengths_[slot];
        if (at > old.size() || length > old.size() - at) return false;
        if (!opened_texts) {
          table.add_metadata_entry(slot, old.subspan(at, length));
          return true;
        }
        // A text of the opened file, which some other writer may have
        // spelled differently: copied only when it is what encoding the
        // record's metadata would write.
        if (!dump_form[slot]) return false;
        const std::string_view text = base::text_of(old.subspan(at, length));
        ++copied_opened_texts;
        // The whole entry is taken from the opened file when its slot and
        // length before the text are written as this table writes them.
        entry_head.clear();
        types::compact::Writer head(&entry_head);
        head.put_varint(slot);
        head.put_varint(length);
        const std::size_t head_size = entry_head.size();
        if (at >= head_size && std::equal(entry_head.begin(), entry_head.end(),
                                          old.begin() + static_cast<std::ptrdiff_t>(at - head_size))) {
          table.add_metadata_entry(slot, old.subspan(at - head_size, head_size + length));
        } else {
          table.add_metadata(slot, text);
        }
        return true;
      };
      records.for_each_metadata_unless(taken, [&](std::uint32_t slot, const types::JsonValue& metadata) {
        try {
          table.add_metadata(slot, metadata.dump());
        } catch (const types::JsonError&) {
          // A value that has no JSON text is left out of the file.
        }
      });
    } catch (const std::length_error&) {
      throw RuvoError(ErrorKind::InvalidInput, "Manifest exceeds u32::MAX bytes", tmp_path);
    }
    // The blobs are encoded from where the caller keeps them: the handle
    // drops the new manifest's record table and blobs as soon as it is in
    // force (take_record_table), so a copy of them would serve nothing.
    manifest::BlobViews blobs;
    blobs.metadata_index = options.metadata_index_bytes;
    blobs.multivec_offsets = options.multivec_offsets;
    blobs.sparse_index_bytes = options.sparse_index_bytes;
    blobs.edge_store_bytes = options.edge_store_bytes;
    std::optional<std::uint32_t> crc;
    if (rows_in_vector_file) {
      std::sort(named.begin(), named.end());
      crc = named_rows_crc(named);
    }
    m.config = rewritten_config(live_count, options, crc);

    // The encoding goes to the file piece by piece: the entries copied from
    // the file in force are read from its map, which therefore stays until
    // they are written, and nothing is put together in one buffer first.
    const manifest::EncodedManifest encoded = m.encode_pieces(table, blobs);
    if (encoded.size() > std::numeric_limits<std::uint32_t>::max()) {
      throw RuvoError(ErrorKind::InvalidInput, "Manifest exceeds u32::MAX bytes", tmp_path);
    }
    const std::uint64_t manifest_offset = align_up(end);
    entry_offsets.assign(records.slot_count(), 0);
    entry_lengths.assign(records.slot_count(), 0);
    table.for_each_metadata_entry(manifest_offset + header::MANIFEST_HEADER_SIZE + encoded.metadata_entries_at(),
                                  [&](std::uint32_t slot, std::uint64_t at, std::size_t length) {
                                    if (slot >= entry_lengths.size()) return;
                                    entry_offsets[slot] = at;
                                    entry_lengths[slot] = static_cast<std::uint32_t>(length);
                                  });
    header::ManifestHeader manifest_header;
    manifest_header.length = static_cast<std::uint32_t>(encoded.size());
    manifest_header.crc = base::crc32_of_pieces(encoded.pieces());
    tmp.write_all_at(manifest_header.to_bytes(), manifest_offset);
    {
      base::BufferedWriter out(&tmp, MANIFEST_WRITE_BUFFER, manifest_offset + header::MANIFEST_HEADER_SIZE);
      for (const std::span<const std::uint8_t> piece : encoded.pieces()) out.write(piece);
      out.flush();
    }
    previous.unmap();
    const std::uint64_t total_len = manifest_offset + header::MANIFEST_HEADER_SIZE + encoded.size();
    tmp.write_all_at(header::RuvoFooter::create(manifest_offset, total_len).to_bytes(), total_len);
    tmp.set_size(total_len + header::FOOTER_SIZE);
    lock_exclusive(tmp);
  };
  base::File written;
  try {
    written = base::replace_atomically(path_, write, replace);
  } catch (...) {
    // The old file is still in force and locked; map it again so the handle
    // stays as it was.
    try {
      mmap_ = map_main(file_, file_.size());
    } catch (const base::IoError&) {
    }
    throw;
  }
  // The new file is locked before the old one is closed, so the database is
  // never unlocked.
  retire_replaced_main_file(std::exchange(file_, std::move(written)));
  metadata_entry_offsets_ = std::move(entry_offsets);
  metadata_entry_lengths_ = std::move(entry_lengths);
  metadata_copies_ = MetadataCopies::Written;
  opened_metadata_copies_.fetch_add(copied_opened_texts);
  mmap_ = map_main(file_, file_.size());
  manifest_ = std::move(m);
  take_record_table();
  header_.count = live_count;
  // A records snapshot older than this file must never be read with it
  // (their times may compare equal on a coarse clock). Failing to remove it
  // costs nothing now: the file just written is newer.
  try {
    base::remove_file(records_path_);
  } catch (const base::IoError&) {
  }
  base::sync_folder(base::parent_folder(path_));
  wal_.truncate();
  accumulated_dirty_ = Bitmap();
} catch (const base::IoError& e) {
  throw io_error(e);
}

}  // namespace ruvonex::ruvo::file
