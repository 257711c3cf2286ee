#include "src/vector/store/record_store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "src/base/endian.h"
#include "src/base/mapping.h"
#include "src/distance/distance.h"
#include "src/vector/error/store_error.h"

namespace ruvonex::vector::store {
namespace {

// reserve, then ask for huge pages over the new block before anything
// touches it: a scan over a table of many megabytes then walks a few
// translation entries instead of one per 4 KiB page. The elements move into
// the block only after the advice, or the pages they fill would be small.
template <typename T, typename Allocator>
void reserve_advised(std::vector<T, Allocator>& list, std::size_t capacity) {
  if (capacity <= list.capacity()) return;
  constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
  if (capacity * sizeof(T) < HUGE_PAGE) {
    list.reserve(capacity);
    return;
  }
  std::vector<T, Allocator> block;
  block.reserve(capacity);
  base::advise(std::as_bytes(std::span<const T>(block.data(), block.capacity())),
               base::Advice::HugePages);
  block.insert(block.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  list.swap(block);
}

// Room for at least wanted elements, growing by half of what the list holds
// room for when it must grow: a run of small batches then copies the table
// a logarithmic number of times instead of on every batch.
template <typename T, typename Allocator>
void grow_advised(std::vector<T, Allocator>& list, std::size_t wanted) {
  if (wanted <= list.capacity()) return;
  reserve_advised(list, std::max(wanted, list.capacity() + list.capacity() / 2));
}

}  // namespace

namespace {

const std::optional<types::JsonValue> NO_METADATA;
const std::optional<types::JsonValue> EMPTY_OBJECT_METADATA{types::JsonValue::empty_object()};

}  // namespace

void RecordStore::Entry::hold(std::optional<types::JsonValue> metadata) const {
  text.reset();
  State next = Held;
  if (!metadata) {
    next = Absent;
  } else if (metadata->is_empty_object()) {
    next = EmptyObject;
  }
  if (next == Held) {
    held = std::make_shared<const std::optional<types::JsonValue>>(std::move(metadata));
  } else {
    held.reset();
  }
  state.store(next, std::memory_order_release);
}

const std::optional<types::JsonValue>& RecordStore::Entry::value() const {
  switch (state.load(std::memory_order_acquire)) {
    case Held:
      return *held;
    case EmptyObject:
      return EMPTY_OBJECT_METADATA;
    default:
      return NO_METADATA;
  }
}

RecordStore::Entry::Entry(SlotRecord&& record) : id(std::move(record.id)) {
  if (!record.metadata && record.metadata_text == "{}") {
    // What most records carry: held as a state at once, so that the first
    // search to meet the record has nothing to parse.
    state.store(EmptyObject, std::memory_order_relaxed);
  } else if (!record.metadata && !record.metadata_text.empty()) {
    text = std::make_unique<std::string>(std::move(record.metadata_text));
    state.store(Pending, std::memory_order_relaxed);
  } else {
    hold(std::move(record.metadata));
  }
}

RecordStore::Entry::Entry(const Entry& other)
    : id(other.id),
      held(other.held),  // immutable, so shared
      text(other.text ? std::make_unique<std::string>(*other.text) : nullptr),
      state(other.state.load(std::memory_order_acquire)) {}

RecordStore::Entry::Entry(Entry&& other) noexcept
    : id(std::move(other.id)),
      held(std::move(other.held)),
      text(std::move(other.text)),
      state(other.state.load(std::memory_order_acquire)) {}

RecordStore::Entry& RecordStore::Entry::operator=(const Entry& other) {
  Entry copy(other);
  return *this = std::move(copy);
}

RecordStore::Entry& RecordStore::Entry::operator=(Entry&& other) noexcept {
  id = std::move(other.id);
  held = std::move(other.held);
  text = std::move(other.text);
  state.store(other.state.load(std::memory_order_acquire), std::memory_order_release);
  return *this;
}

void RecordStore::parse_pending(const Entry& entry) const {
  std::lock_guard lock(parse_mutex_);
  if (entry.state.load(std::memory_order_acquire) != Entry::Pending) return;  // another reader parsed it
  std::optional<types::JsonValue> parsed;
  try {
    parsed = types::JsonValue::parse(*entry.text);
  } catch (const types::JsonError&) {
    // Metadata that does not parse is left out; the record stays.
  }
  entry.hold(std::move(parsed));
}

void RecordStore::for_each_unparsed_metadata(
    base::FunctionRef<void(std::uint32_t, std::string_view)> fn) const {
  std::shared_lock lock(slots_mutex_);
  // Readers parse pending texts under this lock.
  std::lock_guard parsing(parse_mutex_);
  for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
    if (!slots_[slot].has_value()) continue;
    const Entry& entry = *slots_[slot];
    const auto s = static_cast<std::uint32_t>(slot);
    switch (entry.state.load(std::memory_order_acquire)) {
      case Entry::Pending:
        fn(s, *entry.text);
        break;
      case Entry::EmptyObject:
        fn(s, "{}");
        break;
      default:
        break;
    }
  }
}

RecordStore::RecordStore(std::uint64_t slot_capacity)
    : slot_capacity_(std::min(slot_capacity, MAX_SLOTS)) {}

void RecordStore::check_and_fix_dimension(std::size_t n) {
  auto mismatch = [n](std::uint32_t expected) {
    return StoreError("Vector dimension mismatch: expected " + std::to_string(expected) +
                      ", got " + std::to_string(n));
  };
  std::uint32_t d = dimensions_.load(std::memory_order_acquire);
  if (d != 0) {
    if (d != n) throw mismatch(d);
    return;
  }
  if (n > std::numeric_limits<std::uint32_t>::max()) throw mismatch(d);
  // Another writer may fix the dimension between the load and the swap.
  if (!dimensions_.compare_exchange_strong(d, static_cast<std::uint32_t>(n),
                                           std::memory_order_acq_rel) &&
      d != n) {
    throw mismatch(d);
  }
}

void RecordStore::mark_dirty(std::uint32_t slot) {
  std::unique_lock lock(dirty_mutex_);
  dirty_slots_.add(slot);
}

std::uint32_t RecordStore::set(std::string id, std::vector<float> vector,
                               std::optional<types::JsonValue> metadata,
                               std::optional<std::uint32_t>* replaced) {
  // Refuse before changing anything: slot numbers must never wrap around to
  // one already handed out.
  {
    std::shared_lock lock(slots_mutex_);
    if (slot_end() >= slot_capacity_) {
      throw StoreError("Record store is full: all " + std::to_string(slot_capacity_) +
                       " slot numbers are in use");
    }
  }
  check_and_fix_dimension(vector.size());
  const float self_dot = distance::norm_squared(vector.data(), vector.size());

  // The old slot is looked up and tombstoned under the same exclusive lock
  // that appends the new one: two sets of one id at once then replace each
  // other in turn, rather than both replacing the same old slot and leaving
  // one new slot live without its id.
  std::unique_lock lock(slots_mutex_);
  take_reserved();
  if (!vector.empty() && width_ == 0) fix_width(vector.size());
  // Room in all three lists first, so that nothing below can fail half way.
  grow_for_one_more();
  const auto slot = static_cast<std::uint32_t>(slots_.size());
  slots_.emplace_back();
  vectors_.resize(vectors_.size() + width_);
  rows_.emplace_back();
  place(slot, std::move(id), vector, self_dot, std::move(metadata), replaced);
  return slot;
}

std::uint32_t RecordStore::append_empty_slots(std::size_t count, std::size_t dimensions) {
  if (dimensions != 0) check_and_fix_dimension(dimensions);
  std::unique_lock lock(slots_mutex_);
  const std::size_t first = slot_end();
  if (count > slot_capacity_ - std::min<std::uint64_t>(first, slot_capacity_)) {
    throw StoreError("Record store is full: all " + std::to_string(slot_capacity_) +
                     " slot numbers are in use");
  }
  if (dimensions != 0 && width_ == 0) fix_width(dimensions);
  reserved_end_ = first + count;
  return static_cast<std::uint32_t>(first);
}

void RecordStore::take_reserved() {
  if (reserved_end_ <= slots_.size()) {
    reserved_end_ = 0;
    return;
  }
  grow_advised(slots_, reserved_end_);
  grow_advised(rows_, reserved_end_);
  grow_advised(vectors_, owned_floats(reserved_end_));
  slots_.resize(reserved_end_);
  rows_.resize(reserved_end_);
  vectors_.resize(owned_floats(reserved_end_));  // left unwritten until filled
  reserved_end_ = 0;
}

void RecordStore::fill(std::uint32_t slot, std::string id, std::span<const float> vector,
                       std::optional<types::JsonValue> metadata) {
  check_and_fix_dimension(vector.size());
  const float self_dot = distance::norm_squared(vector.data(), vector.size());
  std::unique_lock lock(slots_mutex_);
  take_reserved();
  // A slot an open restored is never one append_empty_slots handed out,
  // and its row is the vector file's.
  if (slot >= slots_.size() || slot < prefix_.count || slots_[slot].has_value()) {
    throw StoreError("Slot " + std::to_string(slot) + " not found");
  }
  if (!vector.empty() && width_ == 0) fix_width(vector.size());
  ids_.reserve(ids_.size() + 1);
  place(slot, std::move(id), vector, self_dot, std::move(metadata), nullptr);
}

void RecordStore::place(std::uint32_t slot, std::string id, std::span<const float> vector,
                        float self_dot, std::optional<types::JsonValue> metadata,
                        std::optional<std::uint32_t>* replaced) {
  if (replaced != nullptr) replaced->reset();
  if (const std::optional<std::uint32_t> old_slot = ids_.find(id, id_of())) {
    if (replaced != nullptr) *replaced = *old_slot;
    std::unique_lock deleted_lock(deleted_mutex_);
    if (!deleted_.contains(*old_slot)) {
      deleted_.add(*old_slot);
      mark_dirty(*old_slot);
      live_count_.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  slots_[slot].emplace(std::move(id), std::move(metadata));
  if (!run_.contains(slot)) {
    std::copy(vector.begin(), vector.end(), vectors_.begin() + static_cast<std::ptrdiff_t>(owned_floats(slot)));
  }
  rows_[slot] = Row{self_dot, true, !vector.empty()};
  ids_.assign(slots_[slot]->id, slot, id_of());
  live_count_.fetch_add(1, std::memory_order_acq_rel);
  mark_dirty(slot);
}

bool RecordStore::borrow_rows(std::uint32_t first, std::size_t count, BorrowedRows rows) {
  std::unique_lock lock(slots_mutex_);
  take_reserved();
  // The run must be the table's last slots, so that the rows it spares are
  // the end of vectors_.
  if (run_.count != 0 || count == 0 || width_ == 0 || rows.owner == nullptr || first < prefix_.count ||
      count > slots_.size() || first != slots_.size() - count ||
      reinterpret_cast<std::uintptr_t>(rows.first) % alignof(float) != 0 || rows.stride % alignof(float) != 0) {
    return false;
  }
  for (std::size_t slot = first; slot < slots_.size(); ++slot) {
    if (slots_[slot].has_value()) return false;
  }
  vectors_.resize(owned_floats(first));
  run_ = Run{std::move(rows), first, static_cast<std::uint32_t>(count)};
  return true;
}

bool RecordStore::holds_borrowed_rows() const {
  std::shared_lock lock(slots_mutex_);
  return run_.count != 0 && !run_.from_file;
}

void RecordStore::return_borrowed_rows() {
  std::unique_lock lock(slots_mutex_);
  if (run_.count == 0 || run_.from_file) return;
  const std::size_t at = owned_floats(run_.begin);
  FloatRows merged;
  reserve_advised(merged, vectors_.size() + std::size_t{run_.count} * width_);
  merged.insert(merged.end(), vectors_.begin(), vectors_.begin() + static_cast<std::ptrdiff_t>(at));
  for (std::size_t i = 0; i < run_.count; ++i) {
    const auto* row = reinterpret_cast<const float*>(run_.rows.first + i * run_.rows.stride);
    merged.insert(merged.end(), row, row + width_);
  }
  merged.insert(merged.end(), vectors_.begin() + static_cast<std::ptrdiff_t>(at), vectors_.end());
  vectors_.swap(merged);
  run_ = Run{};
}

bool RecordStore::adopt_file_rows(std::span<const std::uint8_t> file_rows, std::shared_ptr<const void> owner) {
  if constexpr (std::endian::native != std::endian::little) return false;
  std::unique_lock lock(slots_mutex_);
  std::shared_lock deleted_lock(deleted_mutex_);
  std::shared_lock dirty_lock(dirty_mutex_);
  const std::size_t end = std::size_t{run_.begin} + run_.count;
  const std::size_t row_bytes = width_ * sizeof(float);
  if (run_.count == 0 || owner == nullptr || file_rows.size() / row_bytes < end ||
      reinterpret_cast<std::uintptr_t>(file_rows.data()) % alignof(float) != 0) {
    return false;
  }
  const auto same_in_file = [&](std::size_t slot) {
    return !rows_[slot].has_vector || std::memcmp(row_of(slot), file_rows.data() + slot * row_bytes, row_bytes) == 0;
  };
  // A run slot that is filled, live and clean had its row written by a
  // checkpoint; the file's row of any other is compared (a deleted slot's
  // row is left as it was, and may never have been written).
  for (std::size_t slot = run_.begin; slot < end; ++slot) {
    const auto s = static_cast<std::uint32_t>(slot);
    if (!slots_[slot].has_value()) return false;  // still to be filled
    if ((deleted_.contains(s) || dirty_slots_.contains(s)) && !same_in_file(slot)) return false;
  }
  // The rows between the prefix and the run are the table's own: where the
  // file holds each of them, the prefix grows over them and the run;
  // otherwise the run alone reads from the file.
  bool extend = true;
  for (std::size_t slot = prefix_.count; slot < run_.begin && extend; ++slot) {
    extend = slots_[slot].has_value() && same_in_file(slot);
  }
  if (!extend) {
    run_.rows = BorrowedRows{std::move(owner), reinterpret_cast<const std::byte*>(file_rows.data()) + run_.begin * row_bytes,
                             row_bytes};
    run_.from_file = true;
    return true;
  }
  FloatRows rest;
  reserve_advised(rest, vectors_.size() - owned_floats(end));
  rest.insert(rest.end(), vectors_.begin() + static_cast<std::ptrdiff_t>(owned_floats(end)), vectors_.end());
  prefix_ = Prefix{std::move(owner), reinterpret_cast<const float*>(file_rows.data()), end};
  run_ = Run{};
  vectors_.swap(rest);
  return true;
}

void RecordStore::fix_width(std::size_t width) {
  // The slots before the first vector hold none: rows of zeros. No slot
  // has a row in a prefix while no width is fixed.
  prefix_ = Prefix{};
  width_ = width;
  vectors_.resize(owned_floats(slots_.size()), 0.0f);
}

void RecordStore::reserve_more(std::size_t more, std::size_t dimensions) {
  std::unique_lock lock(slots_mutex_);
  const std::size_t slots = slot_end() + more;
  grow_advised(slots_, slots);
  grow_advised(rows_, slots);
  grow_advised(vectors_, width_ != 0 ? owned_floats(slots) : slots * dimensions);
}

void RecordStore::grow_for_one_more() {
  // Amortised growth, in all three lists at once.
  grow_advised(slots_, slots_.size() + 1);
  grow_advised(rows_, rows_.size() + 1);
  grow_advised(vectors_, vectors_.size() + width_);
  ids_.reserve(ids_.size() + 1);
}

void RecordStore::update_metadata(std::uint32_t slot, types::JsonValue metadata) {
  std::unique_lock lock(slots_mutex_);
  if (slot >= slots_.size() || !slots_[slot].has_value()) {
    throw StoreError("Slot " + std::to_string(slot) + " not found");
  }
  mark_dirty(slot);
  slots_[slot]->hold(std::move(metadata));
}

std::optional<std::uint32_t> RecordStore::delete_id(std::string_view id) {
  std::unique_lock lock(slots_mutex_);
  const std::optional<std::uint32_t> slot = ids_.find(id, id_of());
  if (!slot) return std::nullopt;
  {
    std::unique_lock deleted_lock(deleted_mutex_);
    if (deleted_.contains(*slot)) return std::nullopt;
    deleted_.add(*slot);
    mark_dirty(*slot);
  }
  live_count_.fetch_sub(1, std::memory_order_acq_rel);
  ids_.erase(id, id_of());
  return slot;
}

std::optional<Record> RecordStore::get_by_slot(std::uint32_t slot) const {
  {
    std::shared_lock lock(deleted_mutex_);
    if (deleted_.contains(slot)) return std::nullopt;
  }
  std::shared_lock lock(slots_mutex_);
  if (slot >= slots_.size() || !slots_[slot].has_value()) return std::nullopt;
  return view_of(slot).copy();
}

std::optional<Record> RecordStore::get(std::string_view id) const {
  const std::optional<std::uint32_t> slot = get_slot(id);
  if (!slot) return std::nullopt;
  return get_by_slot(*slot);
}

std::optional<std::pair<std::string, std::optional<types::JsonValue>>>
RecordStore::get_result_fields_by_slot(std::uint32_t slot) const {
  {
    std::shared_lock lock(deleted_mutex_);
    if (deleted_.contains(slot)) return std::nullopt;
  }
  std::shared_lock lock(slots_mutex_);
  if (slot >= slots_.size() || !slots_[slot].has_value()) return std::nullopt;
  return std::pair{slots_[slot]->id, metadata_of(*slots_[slot])};
}

bool RecordStore::is_live(std::uint32_t slot) const {
  {
    std::shared_lock lock(deleted_mutex_);
    if (deleted_.contains(slot)) return false;
  }
  std::shared_lock lock(slots_mutex_);
  // A slot an open left empty (deleted before the files were written) is
  // not in the deleted set, but holds no record either.
  return slot < slots_.size() && slots_[slot].has_value();
}

std::optional<std::uint32_t> RecordStore::get_slot(std::string_view id) const {
  std::shared_lock lock(slots_mutex_);
  return ids_.find(id, id_of());
}

std::vector<std::pair<std::uint32_t, Record>> RecordStore::iter_live() const {
  std::vector<std::pair<std::uint32_t, Record>> live;
  live.reserve(len());
  for_each_live([&](std::uint32_t slot, const RecordView& record) { live.emplace_back(slot, record.copy()); });
  return live;
}

std::unordered_map<std::uint32_t, std::uint32_t> RecordStore::compact() {
  std::vector<std::optional<Entry>> kept;
  FloatRows kept_vectors;
  std::vector<Row> kept_rows;
  std::unordered_map<std::uint32_t, std::uint32_t> old_to_new;
  kept.reserve(len());
  kept_rows.reserve(len());
  old_to_new.reserve(len());
  std::size_t width = 0;
  {
    std::shared_lock slots_lock(slots_mutex_);
    std::shared_lock deleted_lock(deleted_mutex_);
    width = width_;
    reserve_advised(kept_vectors, std::size_t{len()} * width);
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
      const auto s = static_cast<std::uint32_t>(slot);
      if (!slots_[slot].has_value() || deleted_.contains(s)) continue;
      old_to_new.emplace(s, static_cast<std::uint32_t>(kept.size()));
      kept.push_back(slots_[slot]);
      if (rows_[slot].has_vector) {
        const float* row = row_of(slot);
        kept_vectors.insert(kept_vectors.end(), row, row + width);
      } else {
        kept_vectors.insert(kept_vectors.end(), width, 0.0f);
      }
      kept_rows.push_back(rows_[slot]);
    }
  }
  std::unique_lock slots_lock(slots_mutex_);
  slots_ = std::move(kept);
  reserved_end_ = 0;  // the numbers handed out but never filled are gone with the old numbering
  // Every row is owned now: the new numbering no longer matches the vector
  // file's rows, which the next checkpoint rewrites, nor the engine's.
  prefix_ = Prefix{};
  run_ = Run{};
  vectors_ = std::move(kept_vectors);
  rows_ = std::move(kept_rows);
  width_ = width;
  // Every kept slot is filled and its id unique.
  ids_.fill(slots_.size(), [](std::size_t) { return true; }, id_of());
  {
    std::unique_lock deleted_lock(deleted_mutex_);
    deleted_ = types::RoaringBitmap();
  }
  types::RoaringBitmap all;
  if (!slots_.empty()) all.addRange(0, slots_.size());
  std::unique_lock dirty_lock(dirty_mutex_);
  dirty_slots_ = std::move(all);
  return old_to_new;
}

void RecordStore::restore(std::vector<std::optional<Record>> slots, std::uint32_t dimensions) {
  std::size_t width = dimensions;
  for (std::size_t slot = 0; slot < slots.size() && width == 0; ++slot) {
    if (slots[slot].has_value()) width = slots[slot]->vector.size();
  }
  std::vector<std::optional<Entry>> entries(slots.size());
  FloatRows vectors;
  reserve_advised(vectors, slots.size() * width);
  vectors.resize(slots.size() * width, 0.0f);
  std::vector<Row> rows(slots.size());
  for (std::size_t slot = 0; slot < slots.size(); ++slot) {
    if (!slots[slot].has_value()) continue;
    Record& record = *slots[slot];
    if (!record.vector.empty() && record.vector.size() != width) {
      throw StoreError("Vector dimension mismatch: expected " + std::to_string(width) + ", got " +
                       std::to_string(record.vector.size()));
    }
    entries[slot] = Entry{std::move(record.id), std::move(record.metadata)};
    std::copy(record.vector.begin(), record.vector.end(),
              vectors.begin() + static_cast<std::ptrdiff_t>(slot * width));
    rows[slot] = Row{distance::norm_squared(record.vector.data(), record.vector.size()), true,
                     !record.vector.empty()};
    record.vector = {};  // the row holds it now
  }
  install(std::move(entries), Prefix{}, std::move(vectors), std::move(rows), width, dimensions);
}

void RecordStore::restore_rows(std::vector<std::optional<SlotRecord>> slots,
                               std::span<const std::uint8_t> row_bytes, std::uint32_t dimensions,
                               std::shared_ptr<const void> rows_owner) {
  restore_rows(
      slots.size(),
      [&](std::size_t slot, SlotRecord& record) {
        if (!slots[slot].has_value()) return false;
        record = std::move(*slots[slot]);
        return true;
      },
      row_bytes, dimensions, std::move(rows_owner));
}

void RecordStore::restore_rows(std::size_t slot_count,
                               base::FunctionRef<bool(std::size_t, SlotRecord&)> record_of,
                               std::span<const std::uint8_t> row_bytes, std::uint32_t dimensions,
                               std::shared_ptr<const void> rows_owner) {
  const std::size_t width = dimensions;
  const std::size_t stored_rows =
      width == 0 ? 0 : std::min(slot_count, row_bytes.size() / (width * sizeof(float)));
  // Rows in the file's byte order and aligned for floats are read where
  // they lie, for as long as their owner is held; otherwise each is copied
  // into a row of the table's own.
  Prefix prefix;
  if (rows_owner != nullptr && width != 0 && slot_count != 0 && std::endian::native == std::endian::little &&
      reinterpret_cast<std::uintptr_t>(row_bytes.data()) % alignof(float) == 0) {
    prefix = Prefix{std::move(rows_owner), reinterpret_cast<const float*>(row_bytes.data()), slot_count};
  }
  FloatRows vectors;
  if (prefix.count == 0) {
    reserve_advised(vectors, slot_count * width);
    vectors.resize(slot_count * width);  // every row is written below
  }
  std::vector<Row> rows(slot_count);
  std::vector<std::optional<Entry>> entries(slot_count);
  // Rows in blocks across the cores: a copy is bound by page faults and the
  // self dots by arithmetic, and neither depends on another block.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, slot_count, 4096),
                    [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t slot = range.begin(); slot < range.end(); ++slot) {
      SlotRecord record;
      const bool filled = record_of(slot, record);
      if (filled) entries[slot].emplace(std::move(record));
      float* row = prefix.count == 0 ? vectors.data() + slot * width : nullptr;
      if (!filled || slot >= stored_rows) {
        // A slot without a vector keeps a zero row (none in the prefix: its
        // row is never read).
        if (row != nullptr) std::fill_n(row, width, 0.0f);
        if (filled) rows[slot] = Row{0.0f, true, false};
        continue;
      }
      const std::uint8_t* from = row_bytes.data() + slot * width * sizeof(float);
      if (row == nullptr) {
        rows[slot] = Row{distance::norm_squared(prefix.rows + slot * width, width), true, true};
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(row, from, width * sizeof(float));
      } else {
        for (std::size_t i = 0; i < width; ++i) row[i] = base::load_le<float>(from + i * sizeof(float));
      }
      rows[slot] = Row{distance::norm_squared(row, width), true, true};
    }
  });
  install(std::move(entries), std::move(prefix), std::move(vectors), std::move(rows), width, dimensions);
}

void RecordStore::install(std::vector<std::optional<Entry>> entries, Prefix prefix, FloatRows vectors,
                          std::vector<Row> rows, std::size_t width, std::uint32_t dimensions) {
  std::unique_lock slots_lock(slots_mutex_);
  slots_ = std::move(entries);
  reserved_end_ = 0;
  prefix_ = std::move(prefix);
  run_ = Run{};
  vectors_ = std::move(vectors);
  rows_ = std::move(rows);
  width_ = width;
  // The ids go in from all cores. Where two slots hold one id, the later
  // slot keeps it whichever arrives first, so the outcome does not depend
  // on the order.
  const std::vector<std::uint32_t> losers =
      ids_.fill(slots_.size(), [&](std::size_t slot) { return slots_[slot].has_value(); }, id_of());
  types::RoaringBitmap deleted;
  deleted.addMany(losers.size(), losers.data());
  live_count_.store(static_cast<std::uint32_t>(ids_.size()), std::memory_order_release);
  dimensions_.store(dimensions, std::memory_order_release);
  {
    std::unique_lock deleted_lock(deleted_mutex_);
    deleted_ = std::move(deleted);
  }
  std::unique_lock dirty_lock(dirty_mutex_);
  dirty_slots_ = types::RoaringBitmap();
}

void RecordStore::set_dimensions(std::uint32_t d) noexcept {
  std::uint32_t expected = 0;
  dimensions_.compare_exchange_strong(expected, d, std::memory_order_acq_rel);
}

std::uint32_t RecordStore::slot_count() const {
  std::shared_lock lock(slots_mutex_);
  return static_cast<std::uint32_t>(slot_end());
}

std::uint64_t RecordStore::deleted_count() const {
  std::shared_lock lock(deleted_mutex_);
  return deleted_.cardinality();
}

types::RoaringBitmap RecordStore::deleted_bitmap() const {
  std::shared_lock lock(deleted_mutex_);
  return deleted_;
}

types::RoaringBitmap RecordStore::take_dirty_slots() {
  std::unique_lock lock(dirty_mutex_);
  types::RoaringBitmap taken = std::move(dirty_slots_);
  dirty_slots_ = types::RoaringBitmap();
  return taken;
}

void RecordStore::restore_dirty_slots(const types::RoaringBitmap& slots) {
  std::unique_lock lock(dirty_mutex_);
  dirty_slots_ |= slots;
}

}  // namespace ruvonex::vector::store
