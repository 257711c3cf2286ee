#include "src/ruvo/recovery.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "src/base/endian.h"
#include "src/ruvo/error.h"
#include "src/ruvo/records_snapshot.h"

namespace ruvonex::ruvo::file {
namespace {

std::optional<std::uint64_t> config_value(const manifest::ConfigMap& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end()) return std::nullopt;
  return it->second;
}

std::optional<Blob> to_blob(std::optional<std::span<const std::uint8_t>> bytes) {
  if (!bytes) return std::nullopt;
  return Blob(bytes->begin(), bytes->end());
}

std::optional<PersistedMuveraConfig> muvera_config(const manifest::ConfigMap& config) {
  auto repetitions = config_value(config, "muvera_repetitions");
  auto partition_bits = config_value(config, "muvera_partition_bits");
  auto seed = config_value(config, "muvera_seed");
  auto token_dim = config_value(config, "muvera_token_dim");
  if (!repetitions || !partition_bits || !seed || !token_dim) return std::nullopt;
  PersistedMuveraConfig c;
  c.repetitions = static_cast<std::uint8_t>(*repetitions);
  c.partition_bits = static_cast<std::uint8_t>(*partition_bits);
  c.seed = *seed;
  c.token_dim = *token_dim;
  if (auto v = config_value(config, "muvera_d_proj")) c.d_proj = static_cast<std::uint8_t>(*v);
  if (auto v = config_value(config, "muvera_pool_factor")) c.pool_factor = static_cast<std::uint8_t>(*v);
  c.max_tokens = config_value(config, "muvera_max_tokens");
  return c;
}

}  // namespace

std::vector<float> read_vector_from_bytes(std::span<const std::uint8_t> bytes, std::uint32_t d) {
  const std::size_t n = std::min<std::size_t>(d, bytes.size() / 4);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = base::load_le<float>(bytes.data() + 4 * i);
  return v;
}

RuvoSnapshot load_persisted_snapshot_with_live_slots(RuvoFile& file,
                                                     const Bitmap* extra_live_slots,
                                                     RecordForm form) {
  manifest::RuvoManifest m = file.take_record_table();
  const auto& config = file.config();
  const std::uint32_t d = file.header().dimensions;
  RuvoSnapshot s;
  s.dimensions = d;
  const auto vec = file.vec_bytes();
  if (form == RecordForm::Bulk && config_value(config, "vec_file") == 1u && !vec.empty() && d != 0) {
    const std::uint64_t row = std::uint64_t{d} * 4;
    const std::uint64_t rows = std::min<std::uint64_t>(vec.size() / row, std::uint64_t{UINT32_MAX} + 1);
    s.vector_rows = vec.first(static_cast<std::size_t>(rows * row));
    s.vector_rows_owner = file.vec_mapping();
  } else if (config_value(config, "vec_file") == 1u && !vec.empty() && d != 0) {
    Bitmap live;
    for (const auto& [id, slot] : m.id_to_index) live.add(slot);
    if (extra_live_slots != nullptr) live |= *extra_live_slots;
    const std::uint64_t row = std::uint64_t{d} * 4;
    const std::uint64_t rows = vec.size() / row;
    s.vectors.resize(rows);
    for (std::uint64_t slot = 0; slot < rows && slot <= UINT32_MAX; ++slot) {
      const auto s32 = static_cast<std::uint32_t>(slot);
      if (m.deleted.contains(s32)) continue;
      auto v = read_vector_from_bytes(vec.subspan(slot * row, row), d);
      const bool all_zero = std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
      // A zero row is an unwritten row unless a record owns the slot
      // (recovery rule 2).
      if (all_zero && !live.contains(s32)) continue;
      s.vectors[slot] = std::move(v);
    }
  } else if (auto main = file.main_bytes(); !main.empty()) {
    const auto& nodes = file.manifest().nodes;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const auto& node = nodes[i];
      if (node.segment_type != manifest::SegmentType::Vectors) continue;
      if (s.vectors.size() <= i) s.vectors.resize(i + 1);
      if (node.length == 0 && m.deleted.contains(static_cast<std::uint32_t>(i))) continue;
      const std::uint64_t end = node.offset + node.length;
      if (end < node.offset || end > main.size()) continue;
      s.vectors[i] = read_vector_from_bytes(main.subspan(node.offset, node.length), d);
    }
  }
  s.hnsw_bytes = to_blob(file.segment_bytes(manifest::SegmentType::IndexMetadata));
  s.id_to_slot = std::move(m.id_to_index);
  s.deleted = bitmap_to_vector(m.deleted);
  s.id_views = std::move(m.id_views);
  if (form == RecordForm::Bulk) {
    s.metadata_text = std::move(m.metadata);
    s.metadata_views = std::move(m.metadata_views);
  } else {
    for (const auto& [slot, json] : m.metadata) {
      try {
        s.metadata.insert_or_assign(slot, types::JsonValue::parse(json));
      } catch (const types::JsonError&) {
        // Metadata that does not parse is left out; the record stays.
      }
    }
  }
  s.metadata_index_bytes = std::move(m.metadata_index);
  s.multivec_bytes = to_blob(file.segment_bytes(manifest::SegmentType::MultiVectors));
  s.multivec_offsets = std::move(m.multivec_offsets);
  s.sparse_index_bytes = std::move(m.sparse_index_bytes);
  s.edge_store_bytes = std::move(m.edge_store_bytes);
  s.multivec_config = muvera_config(config);
  return s;
}

// Recovery rule 2 (docs/architecture.md): every record the main file or
// the records snapshot names had its row written to P.vecs before it was
// named there, so a shorter or missing
// vector file is damage: refused rather than opened with empty vectors.
void check_vector_rows(const RuvoFile& file, const RuvoSnapshot& snapshot) {
  const std::uint32_t d = file.header().dimensions;
  if (config_value(file.config(), "vec_file") != 1u || d == 0) return;
  const std::uint64_t rows = file.vec_bytes().size() / (std::uint64_t{d} * 4);
  std::optional<std::uint32_t> last_slot;
  for (const auto& [id, slot] : snapshot.id_to_slot) last_slot = std::max(slot, last_slot.value_or(0));
  for (const manifest::IdView& view : snapshot.id_views) {
    last_slot = std::max(view.slot, last_slot.value_or(0));
  }
  if (last_slot && *last_slot >= rows && !snapshot.id_views.empty()) {
    // Only the last place of a repeated id counts: a damaged list may name
    // a row past the end at an earlier place.
    std::unordered_map<std::string_view, std::uint32_t> last;
    for (const manifest::IdView& view : snapshot.id_views) last.insert_or_assign(view.id, view.slot);
    last_slot.reset();
    for (const auto& [id, slot] : last) last_slot = std::max(slot, last_slot.value_or(0));
  }
  if (last_slot && *last_slot >= rows) {
    throw RuvoError(ErrorKind::InvalidData,
                    "Vector file is missing or shorter than the records it holds (" +
                        std::to_string(rows) + " rows, records up to slot " +
                        std::to_string(*last_slot) + ")",
                    file.vec_path());
  }
}

// The rows of the slots the main file names keep the bytes its checksum
// covers while it is in force (see VEC_ROWS_CRC_KEY), also beside a newer
// P.records, so they are checked before any row is used. A main file
// without the key (written before it, or with its vectors inline) is read
// unchecked; so are rows that only P.records names.
void check_named_rows(const RuvoFile& file, const RuvoSnapshot& snapshot) {
  const auto expected = config_value(file.config(), VEC_ROWS_CRC_KEY);
  if (!expected || config_value(file.config(), "vec_file") != 1u || file.header().dimensions == 0) return;
  std::vector<std::uint32_t> slots;
  slots.reserve(snapshot.id_views.size() + snapshot.id_to_slot.size());
  for (const manifest::IdView& view : snapshot.id_views) slots.push_back(view.slot);
  for (const auto& [id, slot] : snapshot.id_to_slot) slots.push_back(slot);
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  const std::optional<std::uint32_t> actual = file.named_rows_crc(slots);
  if (!actual) {
    const std::uint64_t rows = file.vec_bytes().size() / (std::uint64_t{file.header().dimensions} * 4);
    throw RuvoError(ErrorKind::InvalidData,
                    "Vector file is missing or shorter than the records it holds (" + std::to_string(rows) +
                        " rows, records up to slot " + std::to_string(slots.back()) + ")",
                    file.vec_path());
  }
  if (*actual != *expected) {
    throw RuvoError(ErrorKind::InvalidData,
                    "Vector file is damaged: CRC-32 " + std::to_string(*actual) + " of the rows of the " +
                        std::to_string(slots.size()) + " records the main file holds, where it records " +
                        std::to_string(*expected),
                    file.vec_path());
  }
}

// A main-file rewrite stores the log's epoch E and advances it to E + 1;
// only a vectors-only checkpoint, which writes P.records first, advances it
// further. So while the log's epoch is above E + 1, P.records holds records
// that neither the main file nor the log holds, and while it is not, the
// main file and the log hold everything. Without that knowledge (a main
// file without the epoch, or a log whose epoch is unknown) a damaged
// P.records cannot be passed over.
void check_records_snapshot_in_use(const RuvoFile& file, const std::optional<ReplayCutoff>& cutoff,
                                   bool in_use, const std::optional<RuvoError>& damage,
                                   bool older_by_time) {
  const bool epochs_known = cutoff && file.wal_epoch_known();
  const bool needed = epochs_known && file.wal_truncation_epoch() > cutoff->first + 1;
  if (damage && (needed || (!epochs_known && !older_by_time))) throw *damage;
  if (needed && !in_use) {
    throw RuvoError(ErrorKind::InvalidData,
                    "Records snapshot is missing or older than the records it holds (log epoch " +
                        std::to_string(file.wal_truncation_epoch()) + " in " +
                        wal::meta_path(file.wal_path()) + ", main file epoch " +
                        std::to_string(cutoff->first) + ")",
                    file.records_path());
  }
}

RecoveryState load_recovery_state(RuvoFile& file, RecordForm form) {
  RecoveryState r;
  const auto cutoff = file.manifest_wal_replay_cutoff();
  std::optional<SlimRecordsSnapshot> slim;
  std::optional<RuvoError> damage;
  const auto records_time = file.records_time_vs_ruvo();
  const bool older_by_time = records_time && *records_time < 0;
  if (records_time) {
    try {
      slim = load_records_snapshot(file.records_path(), form);
    } catch (const RuvoError& e) {
      damage = e;
    }
  }
  if (slim) {
    // Recovery rule 3 (docs/architecture.md). Each file stores the log epoch
    // its records were logged under, and the epoch only grows: a snapshot
    // whose epoch is above the main file's was written after it, one whose
    // epoch is below before it. The epochs win over the file times, which a
    // copy may reorder and which are only as fine as the kernel's clock tick
    // (a main file written in the same tick looks as old as the snapshot it
    // replaced, if a stop kept the rewrite from removing it). Only with equal
    // epochs, or without the main file's, do the times decide.
    const bool newer_by_epoch = cutoff && slim->wal_truncation_epoch > cutoff->first;
    const bool older_by_epoch = cutoff && slim->wal_truncation_epoch < cutoff->first;
    if ((older_by_time && !newer_by_epoch) || older_by_epoch) slim.reset();
  }
  // Recovery rule 4: every truncation follows a checkpoint that stored the
  // epoch it ends, so the log's epoch is the newest stored one or one above
  // it. Any other
  // epoch comes from a damaged or foreign P.wal.meta (or from a build whose
  // epochs could go back) and is not trusted. An epoch too high is only
  // known to be wrong with P.records at hand: without it, P.records may be
  // what is missing, and the check below refuses the open naming both.
  std::uint64_t newest = cutoff ? cutoff->first : 0;
  if (slim) newest = std::max(newest, slim->wal_truncation_epoch);
  if (file.wal_epoch_known() && (cutoff || slim)) {
    const std::uint64_t w = file.wal_truncation_epoch();
    if (w < newest || (slim && w > newest + 1)) file.distrust_wal_epoch(newest + 1);
  }
  check_records_snapshot_in_use(file, cutoff, slim.has_value(), damage, older_by_time);
  // Records logged under an unknown epoch are all replayed; later epochs
  // must still rise above those the checkpoint files hold.
  if (!file.wal_epoch_known() && (cutoff || slim)) file.distrust_wal_epoch(newest + 1);
  std::optional<Bitmap> extra_live;
  if (slim && !slim->id_to_slot.empty()) {
    extra_live.emplace();
    for (const auto& [id, slot] : slim->id_to_slot) extra_live->add(slot);
  }
  r.snapshot = load_persisted_snapshot_with_live_slots(file, extra_live ? &*extra_live : nullptr, form);
  check_named_rows(file, r.snapshot);
  if (slim) {
    r.snapshot.id_to_slot = std::move(slim->id_to_slot);
    r.snapshot.id_views.clear();
    r.snapshot.metadata_views.clear();
    r.snapshot.deleted = std::move(slim->deleted);
    r.snapshot.metadata = std::move(slim->metadata);
    r.snapshot.metadata_text = std::move(slim->metadata_text);
    r.slim_dirty_slots = bitmap_to_vector(slim->dirty_since_flush);
    r.slim_wal_epoch = slim->wal_truncation_epoch;
    r.slim_snapshot_loaded = true;
  } else if (cutoff && cutoff->first < file.wal_truncation_epoch() &&
             form == RecordForm::PerSlot) {
    // The log was truncated after this main file was written, so slots that
    // no id owns hold nothing the log will bring back (recovery rule 4). (The bulk form leaves
    // that to its caller, which keeps nothing of a slot no id owns.)
    Bitmap owned;
    for (const auto& [id, slot] : r.snapshot.id_to_slot) owned.add(slot);
    for (std::size_t slot = 0; slot < r.snapshot.vectors.size(); ++slot) {
      const auto s32 = static_cast<std::uint32_t>(slot);
      if (owned.contains(s32)) continue;
      r.snapshot.vectors[slot].reset();
      r.snapshot.metadata.erase(s32);
    }
  }
  check_vector_rows(file, r.snapshot);
  const auto& h = file.header();
  r.hnsw_m = h.hnsw_m;
  r.hnsw_ef_construction = h.hnsw_ef_construction;
  r.hnsw_ef_search = h.hnsw_ef_search;
  r.distance_metric = h.metric;
  r.quantization = config_value(file.config(), "quantization") == 1u;
  r.dimensions = r.snapshot.dimensions;
  return r;
}

}  // namespace ruvonex::ruvo::file
