// RecordStore: the slot table of one vector store.
//
// Every stored Record lives in a slot, an unsigned 32-bit position in the
// table; every other structure of the store (graph nodes, metadata bitmaps,
// sparse postings, multi-vector offsets, the vector file) is keyed by these
// numbers. Slots are append-only: a slot number is never handed out twice,
// and replacing an id tombstones its old slot and appends a new one. Only
// compaction, which rebuilds the table, renumbers slots.
//
// Invariants:
// - a new slot is the current length of the slot list; the list never
//   shrinks or reorders;
// - a tombstoned slot keeps its record and is in the deleted set; readers
//   that must see only live data test is_live;
// - the id map holds exactly the live ids, each mapped to its newest slot,
//   which is never deleted;
// - len() rises by one per appended record and falls by one per slot that
//   becomes deleted;
// - dimensions() goes from 0 to a non-zero value at most once (it stays 0
//   while only empty vectors have been stored).
//
// The slot list and the id map share one lock, the deleted and dirty sets
// have their own; there is no lock over the whole table, and set() is not
// atomic as a whole. The store's callers serialise all
// mutations; reads may run concurrently with them and with each other.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/base/function_ref.h"
#include "src/types/json_value.h"
#include "src/types/roaring.h"
#include "src/vector/store/id_slot_map.h"

namespace ruvonex::vector::store {

// One stored item. Copies are deep.
struct Record {
  std::string id;
  std::vector<float> vector;  // its length is the store's dimension
  std::optional<types::JsonValue> metadata;  // absent only where a caller stores none
};

// A stored record seen in place: valid only inside the walk that hands it
// out, under the table's read lock.
struct RecordView {
  const std::string& id;
  std::span<const float> vector;
  const std::optional<types::JsonValue>& metadata;
  // How the table holds metadata that is a value other than an empty
  // object; null otherwise. The held value never changes in place (a new
  // one replaces it), so a copy of this pointer keeps the metadata as it is
  // now for as long as the copy lives, past the walk and the table's lock.
  const std::shared_ptr<const std::optional<types::JsonValue>>* held = nullptr;

  // The metadata as a shared value: null when the record has none or holds
  // an empty object.
  std::shared_ptr<const types::JsonValue> shared_metadata() const {
    if (held == nullptr || *held == nullptr || !**held) return nullptr;
    return std::shared_ptr<const types::JsonValue>(*held, &***held);
  }

  Record copy() const { return Record{id, std::vector<float>(vector.begin(), vector.end()), metadata}; }
};

class RecordStore {
  struct Row;  // what the scans read of a slot besides its vector

 public:
  // Most slots a table holds: slot numbers run from 0 to 2^32 − 2, so every
  // slot number and the slot count itself fit an unsigned 32-bit value.
  static constexpr std::uint64_t MAX_SLOTS = 0xFFFF'FFFFu;

  // An empty table with no dimension fixed. slot_capacity bounds how many
  // slots the table hands out (MAX_SLOTS unless a smaller bound is wanted).
  explicit RecordStore(std::uint64_t slot_capacity = MAX_SLOTS);

  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // Stores the record in a new slot and returns it. An id that is live
  // already has its old slot tombstoned (and marked dirty) first. The first
  // non-empty vector fixes the dimension. Throws StoreError, leaving the
  // table unchanged, for "Vector dimension mismatch: expected {}, got {}" and
  // when every slot number has been handed out. replaced, when given,
  // receives the slot the id held until then (none for a new id), read
  // atomically with the replacement, so that concurrent sets of one id each
  // learn the slot they replaced.
  std::uint32_t set(std::string id, std::vector<float> vector,
                    std::optional<types::JsonValue> metadata,
                    std::optional<std::uint32_t>* replaced = nullptr);

  // Appends `count` empty slots and returns the first: room for records a
  // caller stores later with fill(), after work that must not hold their
  // vectors twice (a batch builds its index from the caller's vectors and
  // only then copies them here). Only the numbers are handed out now: the
  // table makes the slots' room when one of them is filled or borrows rows,
  // or another slot is appended, so the work in between has the memory of
  // their entries too. Until filled the slots read as empty.
  // `dimensions` fixes the dimension when none is fixed yet. Throws
  // StoreError, leaving the table unchanged, for a dimension other than the
  // fixed one and when the slots would pass the last slot number.
  std::uint32_t append_empty_slots(std::size_t count, std::size_t dimensions);

  // Stores a record into a slot append_empty_slots left empty, exactly as
  // set() would store it into a new slot (the id's live slot, if any, is
  // tombstoned first). Throws StoreError "Slot {} not found" for a slot
  // beyond the table or filled already, and for a vector whose length is
  // not the dimension.
  void fill(std::uint32_t slot, std::string id, std::span<const float> vector,
            std::optional<types::JsonValue> metadata);

  // Rows another structure holds: row i of the run starts at `first` + i ·
  // stride bytes and holds `dimensions()` floats, valid and unchanged for
  // as long as `owner` is held.
  struct BorrowedRows {
    std::shared_ptr<const void> owner;
    const std::byte* first = nullptr;
    std::size_t stride = 0;
  };

  // Lets the empty slots first .. first + count - 1, which
  // append_empty_slots handed out, read their vectors from `rows` instead
  // of rows of the table's own: fill() then stores into them everything but
  // the vector, which must be row i's floats bit for bit. The table holds
  // one such run at a time; returns false, changing nothing, when it holds
  // one already or the slots are not empty slots of the table's own rows
  // (the slots are then filled as usual).
  bool borrow_rows(std::uint32_t first, std::size_t count, BorrowedRows rows);

  // Whether the table reads a run of rows borrowed with borrow_rows from
  // their lender.
  bool holds_borrowed_rows() const;

  // Copies the lender's run into rows of the table's own and lets go of it.
  void return_borrowed_rows();

  // Reads the vectors of the borrowed run from `rows`, the vector file's
  // rows as a checkpoint just wrote them (row s holds slot s's vector as
  // little-endian f32 values), held by `owner`, and lets go of the lender's
  // rows; where the file also holds the rows of the table's own slots
  // between the file rows it reads already and the run, it reads those
  // there too and frees its own. The caller calls it right after a
  // checkpoint, under the lock that serialises checkpoints: every slot
  // that is filled, live and not dirty then has its row written; the rows
  // of the others are compared. Returns false, changing nothing, when a
  // slot of the run is not filled yet or its row is not the file's, the
  // rows end early, or this machine is not little-endian.
  bool adopt_file_rows(std::span<const std::uint8_t> rows, std::shared_ptr<const void> owner);

  // Replaces the metadata of an occupied slot (tombstoned or not) and marks
  // it dirty. Throws StoreError "Slot {} not found" otherwise.
  void update_metadata(std::uint32_t slot, types::JsonValue metadata);

  // Tombstones the id's slot, marks it dirty and forgets the id; returns the
  // slot, or nothing when the id is not live.
  std::optional<std::uint32_t> delete_id(std::string_view id);

  // A copy of the slot's record; nothing when the slot is deleted, beyond
  // the table or empty.
  std::optional<Record> get_by_slot(std::uint32_t slot) const;

  // A copy of the id's live record, or nothing when the id is not live.
  std::optional<Record> get(std::string_view id) const;

  // Copies of the id and metadata of a live slot (absent metadata stays
  // absent): what turns a search hit into a result. Nothing for a deleted,
  // empty or out-of-range slot.
  std::optional<std::pair<std::string, std::optional<types::JsonValue>>>
  get_result_fields_by_slot(std::uint32_t slot) const;

  // Whether a live slot's metadata passes pred (called with nullptr when the
  // record has none), under the table's read locks; false for a deleted,
  // empty or out-of-range slot. Safe to call from many threads at once, so
  // search predicates use it; pred must not call into the table.
  template <typename Pred>
  bool live_metadata_matches(std::uint32_t slot, Pred&& pred) const;

  // True when the slot holds a record that is not deleted. Safe to call
  // from many threads at once (search predicates do).
  bool is_live(std::uint32_t slot) const;

  // Calls fn(i, record) for i = 0 … count − 1 in order, skipping each i
  // whose slot_of(i) is not live (as is_live decides), until fn returns
  // false; the table's read locks are taken once for the whole run, so a
  // search turns its hits into results without locking per hit. fn must
  // not call into the table.
  template <typename SlotOf, typename Fn>
  void for_each_live_of(std::size_t count, SlotOf&& slot_of, Fn&& fn) const;

  // The id's current slot, or nothing when the id is not live.
  std::optional<std::uint32_t> get_slot(std::string_view id) const;

  // Runs op on the slot's vector under the slot list's read lock and returns
  // its result; nothing when the slot is beyond the table or empty. Deleted
  // slots still hold their record and are visited. op must not call set or
  // update_metadata.
  template <typename Op>
  auto with_vector_by_slot(std::uint32_t slot, Op&& op) const
      -> std::optional<std::invoke_result_t<Op, std::span<const float>>>;

  // Runs op on the vectors of the given slots, in the given order and
  // leaving out slots that are beyond the table or empty, under the slot
  // list's read lock (held while op runs; op must not call set or
  // update_metadata).
  template <typename Op>
  auto with_vectors_by_slots(std::span<const std::uint32_t> slots, Op&& op) const
      -> std::invoke_result_t<Op, const std::vector<std::span<const float>>&>;

  // Drops the tombstoned and empty slots and renumbers the live records
  // densely in ascending order of their old slots; afterwards the deleted
  // set is empty and every slot is dirty. Returns the map from old slot to
  // new slot (the live records keep their relative order).
  // The caller excludes every other user of the table while it runs: slot
  // numbers read before it are meaningless afterwards.
  std::unordered_map<std::uint32_t, std::uint32_t> compact();

  // A filled slot as an open brings it back, its vector apart. Metadata may
  // come as JSON text instead (metadata_text, used when metadata is absent
  // and the text is not empty): it is parsed when the record is first read,
  // and text that does not parse stands for no metadata.
  struct SlotRecord {
    std::string id;
    std::optional<types::JsonValue> metadata;
    std::string metadata_text;
  };

  // restore() for a table an open reads in bulk: slots[s] is slot s, and
  // the vector of a filled slot s is row s of rows (whole rows of
  // `dimensions` little-endian f32 values), or empty when rows ends before
  // it. Given rows_owner, which keeps rows valid and unchanged for as long
  // as it is held, the table holds it and reads those rows in place instead
  // of copying them (slots appended later get rows of their own); without
  // it the rows are copied and need outlive the call only. The caller
  // excludes every other user of the table.
  void restore_rows(std::vector<std::optional<SlotRecord>> slots, std::span<const std::uint8_t> rows,
                    std::uint32_t dimensions, std::shared_ptr<const void> rows_owner = nullptr);
  // The same with slot_count slots, each filled by record_of(slot, record)
  // when it returns true (empty when it returns false). record_of is called
  // once per slot, from many threads at once, where the table builds the
  // slot's entry.
  void restore_rows(std::size_t slot_count,
                    base::FunctionRef<bool(std::size_t, SlotRecord&)> record_of,
                    std::span<const std::uint8_t> rows, std::uint32_t dimensions,
                    std::shared_ptr<const void> rows_owner = nullptr);

  // Replaces the whole table by the given slots (deleted slots hold no
  // record), as recovery rebuilds it: the id map is built from the filled
  // slots, the live count is their number, the dirty set is empty and the
  // dimension is the given one. When two slots hold one id the later slot
  // keeps it and the earlier is tombstoned. The caller
  // excludes every other user of the table.
  void restore(std::vector<std::optional<Record>> slots, std::uint32_t dimensions);

  // Calls fn(id, slot) for every live id, ascending by slot, under the
  // table's read locks. Safe beside writers: an insert waits for the walk,
  // and the walk sees an id at most once, at its newest slot. fn must not
  // call into the table.
  template <typename Fn>
  void for_each_id(Fn&& fn) const;

  // Calls fn(slot, metadata) for every filled slot that has metadata,
  // tombstoned slots included, ascending by slot, under the slot list's
  // read lock. fn must not call into the table.
  template <typename Fn>
  void for_each_metadata(Fn&& fn) const;
  // The same, passing over every filled slot for which taken(slot) is true
  // without reading its metadata (which may still be held as JSON text).
  template <typename Taken, typename Fn>
  void for_each_metadata_unless(Taken&& taken, Fn&& fn) const;
  // Calls fn(slot, text) for every filled slot, tombstoned ones included,
  // whose metadata is still the JSON text an open brought back, unparsed,
  // and for every one holding the empty object (with the text "{}"),
  // ascending by slot, under the table's locks. fn must not call into the
  // table.
  void for_each_unparsed_metadata(
      base::FunctionRef<void(std::uint32_t, std::string_view)> fn) const;

  // Calls fn(slot, record) for every live record, ascending by slot, with
  // the record as a RecordView, under the table's read lock (the deleted set
  // is read once, before the walk). fn must not call into the table. The
  // walk without copies that exact searches, counts and rebuilds use.
  template <typename Fn>
  void for_each_live(Fn&& fn) const;

  // for_each_live restricted to the slots of the set.
  template <typename Fn>
  void for_each_live_in(const types::RoaringBitmap& slots, Fn&& fn) const;

  // Calls fn(slot, vector, self_dot) for every live record, ascending by
  // slot, under the table's read lock, where vector is the record's vector
  // and self_dot is distance::norm_squared of it, kept since the record was
  // stored. fn must not call into the table. The vectors are rows of one
  // array that an insert may move, so they are valid only under the lock:
  // last() runs after the walk, still under it, for work on vectors held
  // back from fn (a scorer's last, short group). The walk of the exact scans.
  template <typename Fn, typename Last = void (*)()>
  void for_each_live_vector(Fn&& fn, Last&& last = [] {}) const;

  // for_each_live_vector restricted to the slots of the set.
  template <typename Fn, typename Last = void (*)()>
  void for_each_live_vector_in(const types::RoaringBitmap& slots, Fn&& fn, Last&& last = [] {}) const;

  // The vector rows seen in place, for scans that pick their own order of
  // reading (to prefetch rows ahead of scoring them). Valid only inside
  // with_vector_rows, under the table's read lock; deletion is not seen here.
  class VectorRows {
   public:
    // The slot holds a record with a non-empty vector (tombstoned or not).
    bool has_vector(std::uint32_t slot) const noexcept {
      return slot < count_ && rows_[slot].has_vector;
    }
    // The slot's vector of width() floats and its norm_squared, kept since
    // the record was stored; only for a slot that has_vector.
    const float* vector(std::uint32_t slot) const noexcept {
      if (slot < prefix_count_) return prefix_ + std::size_t{slot} * width_;
      // One compare: a slot below the run wraps around to a large offset.
      const std::uint32_t in_run = slot - run_begin_;
      if (in_run < run_count_) {
        return reinterpret_cast<const float*>(run_first_ + std::size_t{in_run} * run_stride_);
      }
      // The table owns no rows for the run's slots.
      const std::size_t skipped = slot < run_begin_ ? prefix_count_ : prefix_count_ + run_count_;
      return owned_ + (std::size_t{slot} - skipped) * width_;
    }
    float self_dot(std::uint32_t slot) const noexcept { return rows_[slot].self_dot; }
    std::size_t width() const noexcept { return width_; }

   private:
    friend class RecordStore;
    VectorRows(const float* prefix, std::size_t prefix_count, const std::byte* run_first,
               std::size_t run_stride, std::uint32_t run_begin, std::uint32_t run_count,
               const float* owned, std::size_t width, const Row* rows, std::size_t count)
        : prefix_(prefix),
          prefix_count_(prefix_count),
          run_first_(run_first),
          run_stride_(run_stride),
          run_begin_(run_begin),
          run_count_(run_count),
          owned_(owned),
          width_(width),
          rows_(rows),
          count_(count) {}
    const float* prefix_;
    std::size_t prefix_count_;
    const std::byte* run_first_;
    std::size_t run_stride_;
    std::uint32_t run_begin_;
    std::uint32_t run_count_;
    const float* owned_;
    std::size_t width_;
    const Row* rows_;
    std::size_t count_;
  };

  // Runs fn(const VectorRows&) under the slot list's read lock and returns
  // its result. fn must not call into the table.
  template <typename Fn>
  decltype(auto) with_vector_rows(Fn&& fn) const;

  // Copies of every live record with its slot, ascending by slot. The copies
  // are taken under the read locks, so the caller holds none while using
  // them.
  std::vector<std::pair<std::uint32_t, Record>> iter_live() const;

  // Number of live records.
  std::uint32_t len() const noexcept { return live_count_.load(std::memory_order_acquire); }

  // The store's vector length; 0 while none is fixed.
  std::uint32_t dimensions() const noexcept {
    return dimensions_.load(std::memory_order_acquire);
  }

  // Fixes the dimension when none is fixed yet; otherwise does nothing.
  void set_dimensions(std::uint32_t d) noexcept;

  // Room for `more` records beyond the slots held, with vectors of
  // `dimensions` values unless the table's width is fixed already: a batch
  // of known size then grows the table once instead of step by step, each
  // step holding the old lists beside the new.
  void reserve_more(std::size_t more, std::size_t dimensions);

  // Length of the slot list: live, tombstoned and empty slots alike.
  std::uint32_t slot_count() const;

  // Number of tombstoned slots, and a copy of their set.
  std::uint64_t deleted_count() const;
  types::RoaringBitmap deleted_bitmap() const;

  // The set of slots written, tombstoned or given new metadata since the
  // last take: take_dirty_slots empties it and returns the old set, and
  // restore_dirty_slots adds a taken set back (after a failed checkpoint).
  types::RoaringBitmap take_dirty_slots();
  void restore_dirty_slots(const types::RoaringBitmap& slots);

 private:
  // Checks n against the dimension and fixes it when none is fixed yet.
  void check_and_fix_dimension(std::size_t n);
  void mark_dirty(std::uint32_t slot);
  // Stores a record into the empty slot `slot` (which has its room in every
  // per-slot list): tombstones the id's live slot, writes entry, row and
  // vector, and maps the id. The caller holds slots_mutex_ exclusive.
  void place(std::uint32_t slot, std::string id, std::span<const float> vector, float self_dot,
             std::optional<types::JsonValue> metadata, std::optional<std::uint32_t>* replaced);
  // Gives the first non-empty vector's length as the row width: the slots
  // before it get rows of zeros. The caller holds slots_mutex_ exclusive.
  void fix_width(std::size_t width);
  // Reserves room for one more slot in every per-slot list; the caller holds
  // slots_mutex_ exclusive.
  void grow_for_one_more();
  // Slot numbers handed out so far, also those of empty slots whose room
  // is still to be made.
  std::size_t slot_end() const { return std::max(slots_.size(), reserved_end_); }
  // Makes the room of the empty slots append_empty_slots handed out last;
  // the caller holds slots_mutex_ exclusive.
  void take_reserved();
  // Call fn(slot) for every live slot (of the set), ascending, then last(),
  // all under the slot list's read lock; the deleted set is read once, before
  // the walk.
  template <typename Fn, typename Last = void (*)()>
  void walk_live(Fn&& fn, Last&& last = [] {}) const;
  template <typename Fn, typename Last = void (*)()>
  void walk_live_in(const types::RoaringBitmap& slots, Fn&& fn, Last&& last = [] {}) const;

  const std::uint64_t slot_capacity_;

  // A filled slot; its vector lives in vectors_. Most records carry no
  // metadata or an empty object, so the entry holds those as a state alone
  // and keeps a value of its own only for metadata with content: a table of
  // millions of records then spends no room per record on a JSON value.
  // Metadata an open brought back as text stays text until a reader first
  // needs it (most records of a reopened store are never read before it
  // closes): the state is Pending while `text` holds it. Readers parse
  // under parse_mutex_ and publish the new state with a release store, so
  // that other readers, holding the slot list only shared, see either the
  // text or the finished value.
  struct Entry {
    enum State : std::uint8_t { Absent, EmptyObject, Held, Pending };

    std::string id;
    // State Held only. Shared so that search results keep the value without
    // copying it; never changed in place.
    mutable std::shared_ptr<const std::optional<types::JsonValue>> held;
    mutable std::unique_ptr<std::string> text;                             // state Pending only
    mutable std::atomic<std::uint8_t> state{Absent};

    Entry() = default;
    Entry(std::string id_in, std::optional<types::JsonValue> metadata_in) : id(std::move(id_in)) {
      hold(std::move(metadata_in));
    }
    explicit Entry(SlotRecord&& record);
    // Copies and moves happen only with the slot list held exclusively.
    Entry(const Entry& other);
    Entry(Entry&& other) noexcept;
    Entry& operator=(const Entry& other);
    Entry& operator=(Entry&& other) noexcept;

    // Replaces the metadata by the given value (a pending text is dropped);
    // only with the slot list held exclusively, or by the reader that
    // parses under parse_mutex_.
    void hold(std::optional<types::JsonValue> metadata) const;
    // The metadata once no text is pending.
    const std::optional<types::JsonValue>& value() const;
  };
  // What the scans read of a slot, without touching its entry.
  struct Row {
    float self_dot = 0.0f;  // norm_squared of the vector; 0 without one
    bool filled = false;    // the slot holds a record
    bool has_vector = false;  // ... whose vector is not empty
  };

  // Floats that a resize leaves as they were allocated: the rows are
  // written whole before anything reads them, and an open writes them from
  // all cores, which is where the new pages should first be touched.
  template <typename T>
  struct Uninitialised : std::allocator<T> {
    template <typename U>
    struct rebind {
      using other = Uninitialised<U>;
    };
    Uninitialised() = default;
    template <typename U>
    Uninitialised(const Uninitialised<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  };
  using FloatRows = std::vector<float, Uninitialised<float>>;

  // Rows an open left in place: the vectors of the slots below `count`,
  // read from `rows`, which `owner` keeps valid.
  struct Prefix {
    std::shared_ptr<const void> owner;
    const float* rows = nullptr;
    std::size_t count = 0;
  };

  // A run of rows borrowed with borrow_rows: the vectors of the slots
  // begin .. begin + count - 1, whose rows in vectors_ stay unwritten.
  struct Run {
    BorrowedRows rows;
    std::uint32_t begin = 0;
    std::uint32_t count = 0;
    // The rows are the vector file's now (adopt_file_rows could not extend
    // the prefix over them), no longer the lender's.
    bool from_file = false;
    bool contains(std::size_t slot) const { return slot - begin < count; }
  };

  // Installs a table restore() or restore_rows() built: the id map, the
  // live count and the deleted set follow from the filled slots.
  void install(std::vector<std::optional<Entry>> entries, Prefix prefix, FloatRows vectors,
               std::vector<Row> rows, std::size_t width, std::uint32_t dimensions);

  VectorRows vector_rows() const {
    return VectorRows(prefix_.rows, prefix_.count, run_.rows.first, run_.rows.stride, run_.begin, run_.count,
                      vectors_.data(), width_, rows_.data(), rows_.size());
  }
  // Where the slot's row lies: in the prefix an open left in place, or in
  // vectors_. Only for a slot that has a vector.
  const float* row_of(std::size_t slot) const { return vector_rows().vector(static_cast<std::uint32_t>(slot)); }
  // The slot's vector, or empty.
  std::span<const float> vector_of(std::size_t slot) const {
    if (!rows_[slot].has_vector) return {};
    return {row_of(slot), width_};
  }
  // Number of floats vectors_ holds for the slots below `slots` (the
  // prefix's and the run's rows lie elsewhere); also where the row of slot
  // `slots` begins when the table owns it.
  std::size_t owned_floats(std::size_t slots) const {
    const std::size_t end = std::size_t{run_.begin} + run_.count;
    return (slots - prefix_.count - (run_.count != 0 && slots >= end ? run_.count : 0)) * width_;
  }
  RecordView view_of(std::size_t slot) const {
    const Entry& entry = *slots_[slot];
    const std::optional<types::JsonValue>& metadata = metadata_of(entry);
    return RecordView{entry.id, vector_of(slot), metadata, &entry.held};
  }
  // The entry's metadata, parsed first if it is still text; the caller
  // holds slots_mutex_ (shared is enough).
  const std::optional<types::JsonValue>& metadata_of(const Entry& entry) const {
    if (entry.state.load(std::memory_order_acquire) == Entry::Pending) parse_pending(entry);
    return entry.value();
  }
  void parse_pending(const Entry& entry) const;

  // Everything below is guarded by slots_mutex_. The vectors lie in one
  // array, a row of width_ floats per slot (zeros for a slot without one),
  // so that scans read memory in slot order instead of chasing one heap
  // block per record; rows_ holds what a scan needs besides (cosine scans
  // take each vector's self dot product from it, one dot product per
  // record). slots_, rows_ and the rows of vectors_ grow together. After
  // an open, the slots it restored read their rows from the vector file's
  // mapping (prefix_) and vectors_ holds only the rows of the slots after
  // them: the table then keeps no second copy of what the file holds.
  mutable std::shared_mutex slots_mutex_;
  std::vector<std::optional<Entry>> slots_;
  Prefix prefix_;
  // After a batch, its slots read their rows from the engine's records (run_)
  // until a checkpoint has written them to the vector file, whose mapping
  // then takes over as a longer prefix_.
  Run run_;
  FloatRows vectors_;
  std::vector<Row> rows_;
  // One past the last empty slot append_empty_slots handed out while its
  // room is still to be made (0 when there is none): slots_, rows_ and
  // vectors_ stop short of it until then.
  std::size_t reserved_end_ = 0;
  std::size_t width_ = 0;  // the dimension once a non-empty vector is stored
  mutable std::mutex parse_mutex_;  // one reader at a time parses pending metadata
  // The live ids, each to its newest slot; the ids it compares are those of
  // slots_, so it shares their lock.
  IdSlotMap ids_;
  auto id_of() const {
    return [this](std::uint32_t slot) -> std::string_view { return slots_[slot]->id; };
  }

  mutable std::shared_mutex deleted_mutex_;
  types::RoaringBitmap deleted_;  // guarded by deleted_mutex_


  std::atomic<std::uint32_t> live_count_{0};
  std::atomic<std::uint32_t> dimensions_{0};

  mutable std::shared_mutex dirty_mutex_;
  types::RoaringBitmap dirty_slots_;  // guarded by dirty_mutex_
};

template <typename Op>
auto RecordStore::with_vector_by_slot(std::uint32_t slot, Op&& op) const
    -> std::optional<std::invoke_result_t<Op, std::span<const float>>> {
  std::shared_lock lock(slots_mutex_);
  if (slot >= slots_.size() || !slots_[slot].has_value()) return std::nullopt;
  return std::invoke(std::forward<Op>(op), vector_of(slot));
}

template <typename Fn>
decltype(auto) RecordStore::with_vector_rows(Fn&& fn) const {
  std::shared_lock lock(slots_mutex_);
  const VectorRows rows = vector_rows();
  return std::invoke(std::forward<Fn>(fn), rows);
}

template <typename Pred>
bool RecordStore::live_metadata_matches(std::uint32_t slot, Pred&& pred) const {
  {
    std::shared_lock lock(deleted_mutex_);
    if (deleted_.contains(slot)) return false;
  }
  std::shared_lock lock(slots_mutex_);
  if (slot >= slots_.size() || !slots_[slot].has_value()) return false;
  const std::optional<types::JsonValue>& metadata = metadata_of(*slots_[slot]);
  return std::invoke(std::forward<Pred>(pred), metadata ? &*metadata : nullptr);
}

template <typename SlotOf, typename Fn>
void RecordStore::for_each_live_of(std::size_t count, SlotOf&& slot_of, Fn&& fn) const {
  // Hits lie scattered over the table, a cache miss each: their entries
  // are fetched a few hits ahead, so that the misses overlap instead of
  // each stalling the walk in turn.
  constexpr std::size_t AHEAD = 8;
  const auto fetch_entry = [&](std::size_t i) {
    const std::uint32_t slot = slot_of(i);
    if (slot >= slots_.size()) return;
    const auto* entry = reinterpret_cast<const char*>(&slots_[slot]);
    __builtin_prefetch(entry);
    __builtin_prefetch(entry + sizeof(slots_[slot]) - 1);
  };
  std::shared_lock slots_lock(slots_mutex_);
  std::shared_lock deleted_lock(deleted_mutex_);
  for (std::size_t i = 0; i < std::min(count, AHEAD); ++i) fetch_entry(i);
  for (std::size_t i = 0; i < count; ++i) {
    if (i + AHEAD < count) fetch_entry(i + AHEAD);
    const std::uint32_t slot = slot_of(i);
    if (slot >= slots_.size() || !slots_[slot].has_value() || deleted_.contains(slot)) continue;
    if (!fn(i, view_of(slot))) return;
  }
}

template <typename Fn, typename Last>
void RecordStore::walk_live(Fn&& fn, Last&& last) const {
  const types::RoaringBitmap deleted = deleted_bitmap();
  const bool any_deleted = !deleted.isEmpty();
  std::shared_lock lock(slots_mutex_);
  for (std::size_t slot = 0; slot < rows_.size(); ++slot) {
    const auto s = static_cast<std::uint32_t>(slot);
    if (rows_[slot].filled && !(any_deleted && deleted.contains(s))) fn(s);
  }
  last();
}

template <typename Fn, typename Last>
void RecordStore::walk_live_in(const types::RoaringBitmap& slots, Fn&& fn, Last&& last) const {
  const types::RoaringBitmap wanted = slots - deleted_bitmap();
  std::shared_lock lock(slots_mutex_);
  for (std::uint32_t slot : wanted) {
    if (slot >= rows_.size()) break;
    if (rows_[slot].filled) fn(slot);
  }
  last();
}

template <typename Fn>
void RecordStore::for_each_live(Fn&& fn) const {
  walk_live([&](std::uint32_t slot) {
    const RecordView record = view_of(slot);
    fn(slot, record);
  });
}

template <typename Fn>
void RecordStore::for_each_live_in(const types::RoaringBitmap& slots, Fn&& fn) const {
  walk_live_in(slots, [&](std::uint32_t slot) {
    const RecordView record = view_of(slot);
    fn(slot, record);
  });
}

template <typename Fn, typename Last>
void RecordStore::for_each_live_vector(Fn&& fn, Last&& last) const {
  walk_live([&](std::uint32_t slot) { fn(slot, vector_of(slot), rows_[slot].self_dot); }, last);
}

template <typename Fn, typename Last>
void RecordStore::for_each_live_vector_in(const types::RoaringBitmap& slots, Fn&& fn, Last&& last) const {
  walk_live_in(slots, [&](std::uint32_t slot) { fn(slot, vector_of(slot), rows_[slot].self_dot); }, last);
}

template <typename Fn>
void RecordStore::for_each_id(Fn&& fn) const {
  // The slot list, not the id map: the map's iterators are unsafe beside
  // inserts. Both locks are held so that the deleted set matches the list:
  // set() tombstones an id's old slot before it appends the new one, so no
  // id shows up on two live slots.
  std::shared_lock slots_lock(slots_mutex_);
  std::shared_lock deleted_lock(deleted_mutex_);
  for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
    const auto s = static_cast<std::uint32_t>(slot);
    if (slots_[slot].has_value() && !deleted_.contains(s)) {
      fn(std::string_view(slots_[slot]->id), s);
    }
  }
}

template <typename Fn>
void RecordStore::for_each_metadata(Fn&& fn) const {
  std::shared_lock lock(slots_mutex_);
  for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
    if (!slots_[slot].has_value()) continue;
    if (const std::optional<types::JsonValue>& metadata = metadata_of(*slots_[slot])) {
      fn(static_cast<std::uint32_t>(slot), *metadata);
    }
  }
}

template <typename Taken, typename Fn>
void RecordStore::for_each_metadata_unless(Taken&& taken, Fn&& fn) const {
  std::shared_lock lock(slots_mutex_);
  for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
    if (!slots_[slot].has_value()) continue;
    const auto s = static_cast<std::uint32_t>(slot);
    if (taken(s)) continue;
    if (const std::optional<types::JsonValue>& metadata = metadata_of(*slots_[slot])) fn(s, *metadata);
  }
}

template <typename Op>
auto RecordStore::with_vectors_by_slots(std::span<const std::uint32_t> slots, Op&& op) const
    -> std::invoke_result_t<Op, const std::vector<std::span<const float>>&> {
  std::shared_lock lock(slots_mutex_);
  std::vector<std::span<const float>> vectors;
  vectors.reserve(slots.size());
  for (std::uint32_t slot : slots) {
    if (slot < slots_.size() && slots_[slot].has_value()) vectors.push_back(vector_of(slot));
  }
  return std::invoke(std::forward<Op>(op), std::as_const(vectors));
}

}  // namespace ruvonex::vector::store
