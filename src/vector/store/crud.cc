// Inserts and deletes of VectorStore.
#include "src/vector/store/vector_store.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <string>

#include "src/distance/distance.h"
#include "src/ruvo/error.h"
#include "src/ruvo/wal_payload.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/vector_refs.h"

namespace ruvonex::vector::store {

using hnsw::HNSWError;
using types::JsonValue;

namespace {

bool all_finite(std::span<const float> vector) {
  for (float x : vector) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// A vector of finite components whose squared norm overflows 32-bit
// floats: its distances would come out infinite or NaN.
bool norm_overflows(std::span<const float> vector) {
  return !std::isfinite(distance::norm_squared(vector.data(), vector.size()));
}

constexpr const char* VECTOR_TOO_LARGE =
    "Vector components too large: the squared norm exceeds the float32 range";

std::string engine_insert_failed(const HNSWError& e) {
  return std::string("Engine insert failed: ") + e.what();
}

std::string parallel_build_failed(const HNSWError& e) {
  return std::string("Engine parallel build failed: ") + e.what();
}

}  // namespace

// ---- single insert ----------------------------------------------------------

void VectorStore::ensure_segments_initialized(std::size_t n) {
  const std::uint32_t dims = resolve_dimensions(n);
  records_.set_dimensions(dims);
  with_engine_mut([&](std::optional<SegmentManager>& engine) {
    if (!engine) {
      // A first insert of another length may have fixed the dimension
      // since it was resolved: this one's record, logged next, would be
      // refused by the table.
      const std::uint32_t fixed = records_.dimensions();
      if (fixed != dims) {
        throw StoreError("Vector dimension mismatch: store expects " + std::to_string(fixed) +
                         ", got " + std::to_string(dims));
      }
      try {
        engine.emplace(SegmentManager::create(segment_config(dims)));
      } catch (const HNSWError& e) {
        throw StoreError(std::string("Failed to create segment manager: ") + e.what());
      }
      attach_new_engine(*engine);
      return;
    }
    const std::uint32_t fixed = records_.dimensions();
    if (fixed != dims) {
      throw StoreError("Vector dimension mismatch: store expects " + std::to_string(fixed) +
                       ", got " + std::to_string(dims));
    }
    // An engine created before the dimension was fixed (by empty vectors)
    // refuses every other length; refuse here, before the table is written.
    if (engine->config().dimensions != n) {
      throw StoreError(engine_insert_failed(HNSWError::dimension_mismatch(engine->config().dimensions, n)));
    }
  });
}

void VectorStore::check_memory_pressure() {
  if (!max_memory_bytes_) return;
  with_engine_mut([&](std::optional<SegmentManager>& engine) {
    if (!engine || engine->total_memory() <= *max_memory_bytes_ || engine->mutable_len() == 0) {
      return;
    }
    try {
      engine->freeze_mutable();
    } catch (const HNSWError&) {
      // The limit is advisory: the insert itself has succeeded.
    }
  });
}

std::mutex& VectorStore::id_write_lock(std::string_view id) const {
  return id_write_locks_[std::hash<std::string_view>{}(id) % ID_WRITE_LOCKS];
}

std::string VectorStore::check_storable(std::string_view id, std::size_t dimensions, const JsonValue& metadata,
                                        std::optional<std::string_view> text) const {
  if (!durability_.is_persistent()) return {};
  try {
    std::string json = metadata.dump();
    ruvo::wal::check_insert_limits(id, dimensions, json.size(), text);
    return json;
  } catch (const ruvo::RuvoError& e) {
    throw StoreError(e);
  } catch (const types::JsonError& e) {
    throw StoreError(ruvo::RuvoError(ruvo::ErrorKind::InvalidInput, e.what()));
  }
}

std::uint32_t VectorStore::set(std::string_view id, std::vector<float> vector, JsonValue metadata) {
  const ChangeNote change = note_change();
  std::shared_lock write(write_lock_);
  const std::uint32_t slot = insert_following_text(id, std::move(vector), std::move(metadata));
  // After the text index lock is released: the checkpoint may commit it.
  checkpoint_if_wal_full(write);
  return slot;
}

std::string VectorStore::check_insertable(std::string_view id, std::span<const float> vector, const JsonValue& metadata,
                                          std::optional<std::string_view> text) const {
  std::string json = check_storable(id, vector.size(), metadata, text);
  // A vector the engine would refuse is refused before anything changes,
  // also before a first insert fixes the dimension.
  resolve_dimensions(vector.size());
  if (!all_finite(vector)) throw StoreError(engine_insert_failed(HNSWError::invalid_vector()));
  if (norm_overflows(vector)) throw StoreError(VECTOR_TOO_LARGE);
  return json;
}

std::uint32_t VectorStore::insert_checked(std::string_view id, std::vector<float> vector, JsonValue metadata,
                                          std::string_view metadata_json, std::optional<std::string_view> text,
                                          LogSync sync, ReplacedText replaced_text) {
  ensure_segments_initialized(vector.size());

  std::uint64_t ticket = 0;
  std::uint32_t slot = 0;
  {
    // Held until the record is in every structure: a concurrent insert of
    // the same id would otherwise log before this one and replace it after
    // (the replay at open then restores the value memory lost), or move the
    // id's sparse vector out of order.
    const std::lock_guard same_id(id_write_lock(id));
    // The record is logged before anything changes: a failed append is cut
    // off the log and leaves the store as it was, where a record applied
    // first would stay in memory and reach the files at the next flush.
    // The log's sync then runs while the engine takes the record.
    if (durability_.is_persistent()) ticket = durability_.log_insert(id, vector, metadata_json, text, sync);
    if (text) {
      try {
        text_.queue_text(id, *text);
      } catch (const StoreError&) {
        // Unlogged, nothing has changed yet. A logged record is applied
        // all the same: it is durable, and the replay at open indexes its
        // text; the index that refused it fails its next commit.
        if (!durability_.is_persistent()) throw;
      }
    } else if (replaced_text == ReplacedText::Remove && records_.get_slot(id)) {
      // The replaced record's document leaves with it, as the replay at
      // open removes the document of an insert logged without text.
      text_.queue_removal(id);
    }

    slot = apply_insert(id, vector, metadata);
  }

  if (durability_.is_persistent() && sync == LogSync::Now) durability_.wait_synced(ticket);
  check_memory_pressure();
  return slot;
}

std::uint32_t VectorStore::apply_insert(std::string_view id, std::span<const float> vector,
                                        const JsonValue& metadata) {
  std::optional<std::uint32_t> old_slot;
  const std::uint32_t slot =
      records_.set(std::string(id), std::vector<float>(vector.begin(), vector.end()), metadata, &old_slot);

  // The engine gets the caller's copy of the vector, equal to the table's,
  // so no table lock is held while the mutable segment is locked.
  with_engine_mut([&](std::optional<SegmentManager>& engine) {
    if (!engine) return;
    try {
      engine->insert_with_slot(vector, slot);
    } catch (const HNSWError& e) {
      throw StoreError(engine_insert_failed(e));
    }
  });

  {
    std::unique_lock lock(metadata_lock_);
    if (old_slot) metadata_index_.remove(*old_slot);
    metadata_index_.index_json(slot, metadata);
  }
  if (old_slot) {
    const SlotMove move{*old_slot, slot};
    features_replaced({&move, 1});
  }
  return slot;
}

// ---- batch insert -------------------------------------------------------------

namespace {

// The items of a batch whose ids the table does not hold, in batch order:
// when no item replaces a record, the batch itself, without a list of
// pointers to every item beside it through the build.
template <typename Item>
class NewItems {
 public:
  explicit NewItems(std::vector<Item>& items) : items_(items) {}
  // The items not among `updates` (in batch order, a subsequence of the
  // items) are the new ones.
  template <typename Update>
  void all_but(const std::vector<Update>& updates) {
    if (updates.empty()) return;
    all_ = false;
    picked_.reserve(items_.size() - updates.size());
    std::size_t u = 0;
    for (Item& item : items_) {
      if (u < updates.size() && updates[u].item == &item) {
        ++u;
      } else {
        picked_.push_back(&item);
      }
    }
  }
  std::size_t size() const { return all_ ? items_.size() : picked_.size(); }
  bool empty() const { return size() == 0; }
  Item& operator[](std::size_t i) const { return all_ ? items_[i] : *picked_[i]; }

 private:
  std::vector<Item>& items_;
  std::vector<Item*> picked_;
  bool all_ = true;
};

// The new items' vectors as the build reads them: the rows of one matrix
// when each item's vector lies one stride after the one before it (a batch
// taken from an array), else views listed in `listed`.
template <typename Item>
hnsw::VectorRefs vectors_of(const NewItems<Item>& items, std::size_t dims,
                            std::vector<std::span<const float>>& listed) {
  const std::size_t n = items.size();
  if (n >= 2) {
    const auto at = [&](std::size_t i) { return reinterpret_cast<std::uintptr_t>(items[i].vector.data()); };
    const std::uintptr_t first = at(0);
    if (at(1) > first && (at(1) - first) % sizeof(float) == 0) {
      const std::uintptr_t stride = at(1) - first;
      bool rows = true;
      for (std::size_t i = 0; i < n && rows; ++i) {
        rows = items[i].vector.size() == dims && at(i) == first + i * stride;
      }
      if (rows) return hnsw::VectorRefs::rows(items[0].vector.data(), stride / sizeof(float), n, dims);
    }
  }
  listed.reserve(n);
  for (std::size_t i = 0; i < n; ++i) listed.emplace_back(items[i].vector);
  return listed;
}

// Positions of items whose id no later item repeats, ascending.
template <typename Item>
std::vector<std::size_t> last_of_each_id(const NewItems<Item>& items) {
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return items[a].id < items[b].id; });
  std::vector<std::size_t> last;
  last.reserve(items.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const bool repeated = k + 1 < order.size() && items[order[k + 1]].id == items[order[k]].id;
    if (!repeated) last.push_back(order[k]);
  }
  std::sort(last.begin(), last.end());
  return last;
}

}  // namespace

std::vector<std::uint64_t> VectorStore::set_batch(std::vector<BatchItem> items) {
  const ChangeNote change = note_change();
  std::shared_lock write(write_lock_);
  const std::vector<TextFollowUp> texts = text_follow_ups(items);
  std::vector<std::uint64_t> result = insert_batch_of(items);
  apply_text_follow_ups(texts);
  checkpoint_if_wal_full(write);
  return result;
}

std::vector<std::uint64_t> VectorStore::set_batch_borrowed(std::vector<BorrowedBatchItem> items) {
  const ChangeNote change = note_change();
  std::shared_lock write(write_lock_);
  const std::vector<TextFollowUp> texts = text_follow_ups(items);
  std::vector<std::uint64_t> result = insert_batch_of(items);
  apply_text_follow_ups(texts);
  checkpoint_if_wal_full(write);
  return result;
}

std::vector<std::uint64_t> VectorStore::insert_batch(std::vector<BatchItem> items) {
  return insert_batch_of(items, ItemsLogged::Yes);
}

// A batch insert, step by step: the items are split into the ids the table
// holds (replaced, one single insert each) and the new ones (indexed by one
// parallel build); every item is checked before anything is stored, so a
// refused batch leaves the store as it was; the replacements are stored;
// the new ids get empty slots, their index is built, and their records are
// stored into the slots, which read as empty until then, as if the batch
// had not come.
template <typename Item>
class VectorStore::BatchInsert {
 public:
  BatchInsert(VectorStore& store, std::vector<Item>& items, ItemsLogged logged)
      : store_(store), items_(items), logged_(logged), inserts_(items) {}

  std::vector<std::uint64_t> run() {
    if (items_.empty()) return {};
    partition();
    check_replacements();
    check_new_items();
    // Room for the new ids' slots is taken once the build has freed its lists.
    result_.reserve(updates_.size());
    store_replacements();
    if (inserts_.empty()) return std::move(result_);
    reserve_new_slots();
    try {
      build_new_index();
    } catch (...) {
      // The records stay stored, as when the table took them before the build.
      store_new_records();
      throw;
    }
    // The build's view of the vectors goes before the table's copy comes.
    std::vector<std::span<const float>>().swap(listed_);
    store_new_records();
    log_first_quantized_engine();
    result_.insert(result_.end(), slots_.begin(), slots_.end());
    return std::move(result_);
  }

 private:
  struct Update {
    Item* item;
    std::uint32_t old_slot;
  };

  // Decided before anything is stored: an id repeated among the new ids is
  // inserted twice (the later record replaces the earlier).
  void partition() {
    for (Item& item : items_) {
      if (std::optional<std::uint32_t> slot = store_.records_.get_slot(item.id)) {
        updates_.push_back({&item, *slot});
      }
    }
    inserts_.all_but(updates_);
  }

  // What the log could not hold of any item, then the replaced ids'
  // vectors; the refusals are those the later steps would raise, with their
  // messages.
  void check_replacements() {
    // Logged items were checked before the log took them.
    if (logged_ == ItemsLogged::No) {
      for (const Item& item : items_) {
        static_cast<void>(store_.check_storable(item.id, item.vector.size(), item.metadata));
      }
    }
    engine_dims_ = store_.engine_holder_.dimensions();
    std::uint32_t fixed = store_.records_.dimensions();  // as the updates will leave it
    for (const Update& u : updates_) {
      const std::size_t n = u.item->vector.size();
      if (fixed == 0) {
        fixed = static_cast<std::uint32_t>(n);
      } else if (n != fixed) {
        throw StoreError("Vector dimension mismatch: expected " + std::to_string(fixed) + ", got " + std::to_string(n));
      }
      if (engine_dims_ && *engine_dims_ != n) {
        throw StoreError(engine_insert_failed(HNSWError::dimension_mismatch(*engine_dims_, n)));
      }
      if (!all_finite(u.item->vector)) {
        throw StoreError(engine_dims_ ? engine_insert_failed(HNSWError::invalid_vector())
                                      : parallel_build_failed(HNSWError::invalid_vector()));
      }
    }
    dims_ = fixed;
  }

  // After check_replacements; fixes the dimension of the new records.
  void check_new_items() {
    const std::uint32_t fixed = dims_;
    if (!inserts_.empty() && !engine_dims_) {
      const std::size_t first = inserts_[0].vector.size();
      if (fixed != 0 && first != fixed) {
        throw StoreError("Vector dimension mismatch: store expects " + std::to_string(fixed) + ", got " +
                         std::to_string(first));
      }
      if (first > std::numeric_limits<std::uint32_t>::max()) {
        throw StoreError("Vector dimension mismatch: store expects 0, got " + std::to_string(first));
      }
      if (fixed == 0) dims_ = static_cast<std::uint32_t>(first);
      for (std::size_t i = 0; i < inserts_.size(); ++i) {
        const Item& item = inserts_[i];
        if (item.vector.size() != dims_) {
          throw StoreError("Vector dimension mismatch: expected " + std::to_string(dims_) + ", got " +
                           std::to_string(item.vector.size()));
        }
        if (!all_finite(item.vector)) {
          throw StoreError(parallel_build_failed(HNSWError::invalid_vector()));
        }
      }
    } else if (!inserts_.empty()) {
      for (std::size_t i = 0; i < inserts_.size(); ++i) {
        const Item& item = inserts_[i];
        const std::size_t n = item.vector.size();
        if (n != dims_) throw StoreError("Vector dimension mismatch");
        if (*engine_dims_ != n) throw StoreError(HNSWError::dimension_mismatch(*engine_dims_, n));
        if (!all_finite(item.vector)) throw StoreError(HNSWError::invalid_vector());
      }
    }

    // Every vector is finite by now (or refused above, with the message of
    // its phase); one whose squared norm overflows is refused as set() would.
    for (const Item& item : items_) {
      if (norm_overflows(item.vector)) throw StoreError(VECTOR_TOO_LARGE);
    }
  }

  // Replaced ids: one single insert each into the mutable segment. The
  // features hear of the moves made so far also when an insert fails.
  void store_replacements() {
    std::vector<SlotMove> moves;
    moves.reserve(updates_.size());
    try {
      for (const Update& u : updates_) {
        Item& item = *u.item;
        // An id repeated in the batch was moved by its earlier item: the slot
        // it leaves now is that item's, not the one found at partitioning.
        const std::uint32_t old_slot = store_.records_.get_slot(item.id).value_or(u.old_slot);
        const std::uint32_t slot =
            store_.records_.set(item.id, std::vector<float>(item.vector.begin(), item.vector.end()), item.metadata);
        store_.with_engine_mut([&](std::optional<SegmentManager>& engine) {
          if (!engine) return;
          try {
            engine->insert_with_slot(item.vector, slot);
          } catch (const HNSWError& e) {
            throw StoreError(engine_insert_failed(e));
          }
        });
        {
          std::unique_lock lock(store_.metadata_lock_);
          store_.metadata_index_.remove(old_slot);
          store_.metadata_index_.index_json(slot, item.metadata);
        }
        moves.push_back({old_slot, slot});
        result_.push_back(slot);
      }
    } catch (...) {
      store_.features_replaced(moves);
      throw;
    }
    store_.features_replaced(moves);
  }

  // New ids: each gets an empty slot, and the build reads the items' own
  // vectors. Where the table cannot read the vectors from the engine's
  // records, its copy is written after the build has freed its lists, and
  // the two never take memory at once.
  void reserve_new_slots() {
    store_.records_.set_dimensions(dims_);
    first_ = store_.records_.append_empty_slots(inserts_.size(), dims_);
    slots_.resize(inserts_.size());
    std::iota(slots_.begin(), slots_.end(), first_);
    vectors_ = vectors_of(inserts_, dims_, listed_);
  }

  // The store's first engine, or one new frozen segment of the new ids.
  void build_new_index() {
    if (!engine_dims_) {
      // The first engine holds every live record, also those stored while
      // the store had no engine; of an id repeated among the new ids only
      // the last record is live once stored.
      std::vector<std::span<const float>> live_vectors;
      std::vector<std::uint32_t> live_slots;
      bool repeats = false;
      {  // the positions go before the build starts
        const std::vector<std::size_t> last = last_of_each_id(inserts_);
        repeats = last.size() != inserts_.size();
        if (repeats) {
          for (const std::size_t i : last) {
            live_vectors.emplace_back(inserts_[i].vector);
            live_slots.push_back(slots_[i]);
          }
        }
      }
      store_.build_engine_from_live_records_and(repeats ? hnsw::VectorRefs(live_vectors) : vectors_,
                                                repeats ? live_slots : slots_);
      // The engine's records hold the floats as given: the table reads them
      // there instead of keeping a copy of its own. (Of repeated ids only
      // the last record reaches the engine, so such a batch is copied.)
      if (!repeats) store_.borrow_engine_rows(first_, inserts_.size());
      return;
    }
    std::optional<hnsw::node_storage::SharedVectorRows> rows;
    store_.with_engine_mut([&](std::optional<SegmentManager>& engine) {
      if (!engine) return;
      try {
        rows = engine->insert_batch_parallel_from_refs(vectors_, slots_);
      } catch (const HNSWError& e) {
        throw StoreError(e);
      }
    });
    if (rows && rows->count == inserts_.size()) {
      store_.records_.borrow_rows(first_, inserts_.size(), {std::move(rows->owner), rows->first, rows->stride});
    }
  }

  // The new records into their slots, and into the metadata index.
  void store_new_records() {
    std::unique_lock lock(store_.metadata_lock_);
    for (std::size_t i = 0; i < inserts_.size(); ++i) {
      Item& item = inserts_[i];
      // An id repeated among the new ids replaces its own earlier slot,
      // whose entry must leave the index with it: a flush writes the index
      // as it is, and an open finds that slot empty.
      if (const std::optional<std::uint32_t> earlier = store_.records_.get_slot(item.id)) {
        store_.metadata_index_.remove(*earlier);
      }
      store_.records_.fill(slots_[i], std::move(item.id), item.vector, item.metadata);
      store_.metadata_index_.index_json(slots_[i], item.metadata);
    }
  }

  // A first engine built quantized is noted in the configuration map.
  void log_first_quantized_engine() {
    if (engine_dims_ || !store_.is_quantized()) return;
    store_.durability_.put_config("quantization", 1);
  }

  VectorStore& store_;
  std::vector<Item>& items_;
  const ItemsLogged logged_;
  std::vector<Update> updates_;  // in batch order
  NewItems<Item> inserts_;
  std::optional<std::size_t> engine_dims_;  // the engine's dimension, when there is one
  // The table's dimension once the replacements are stored, then that of
  // the new records.
  std::uint32_t dims_ = 0;
  std::vector<std::uint64_t> result_;
  std::uint32_t first_ = 0;  // the first new slot
  std::vector<std::uint32_t> slots_;
  std::vector<std::span<const float>> listed_;
  hnsw::VectorRefs vectors_;  // the new items' vectors, as the build reads them
};

template <typename Item>
std::vector<std::uint64_t> VectorStore::insert_batch_of(std::vector<Item>& items, ItemsLogged logged) {
  return BatchInsert<Item>(*this, items, logged).run();
}

bool VectorStore::borrow_engine_rows(std::uint32_t first, std::size_t count) {
  std::optional<hnsw::node_storage::SharedVectorRows> rows =
      engine_holder_.with_read([&](const std::optional<SegmentManager>& engine) {
        return engine ? engine->share_mutable_vector_rows(first, count) : std::nullopt;
      });
  if (!rows) return false;
  return records_.borrow_rows(first, count, {std::move(rows->owner), rows->first, rows->stride});
}

StoreError VectorStore::engine_dimension_refusal(std::size_t engine_dims, std::size_t n) {
  return StoreError(engine_insert_failed(HNSWError::dimension_mismatch(engine_dims, n)));
}

// ---- batch delete -------------------------------------------------------------

std::uint64_t VectorStore::delete_batch(std::span<const std::string> ids) {
  const ChangeNote change = note_change();
  std::shared_lock write(write_lock_);
  std::vector<DeletedRecord> deleted;
  deleted.reserve(ids.size());
  types::RoaringBitmap deleted_slots;
  for (const std::string& id : ids) {
    const std::optional<std::uint32_t> slot = records_.delete_id(id);
    if (!slot) continue;
    deleted_slots.add(*slot);
    deleted.push_back({id, *slot});
  }
  const std::vector<LogWrite> feature_log = features_deleted(deleted);
  {
    std::unique_lock lock(metadata_lock_);
    metadata_index_.remove_slots(deleted_slots);
  }

  std::optional<StoreError> log_error;
  if (durability_.is_persistent() && !deleted.empty()) {
    try {
      durability_.log_deletions(feature_log, deleted);
    } catch (const StoreError& e) {
      log_error.emplace(e);
    }
  }
  // Also when the log failed: the records are gone from memory either way.
  features_deletions_logged(deleted, !log_error);
  if (log_error) throw *log_error;
  return deleted.size();
}

std::uint64_t VectorStore::delete_by_filter(const MetadataFilter& filter) {
  const ChangeNote change = note_change();
  std::vector<std::string> matching;
  records_.for_each_live([&](std::uint32_t, const RecordView& record) {
    if (record.metadata && filter.matches(*record.metadata)) matching.push_back(record.id);
  });
  if (matching.empty()) return 0;
  return delete_batch(matching);
}

}  // namespace ruvonex::vector::store
