// ChangeCount: whether a store's database files hold everything the store
// holds, so that a flush (or a close) with nothing new to write writes
// nothing.
//
// Every operation that changes what a flush writes (records, metadata,
// sparse, multi-vector and edge data, the engine, settings) holds a Note
// while it runs. A Note counts its change at the start and again at the
// end, so that a flush running beside a change never takes the count as
// saved: a flush that read the count before the change ended sees a larger
// count afterwards.
//
// Invariant: the saved count is the count read at the start of the last
// flush that left the files complete (or at an open that found them
// complete), and none while neither happened; the files hold everything
// exactly while the count still has that value.
#pragma once

#include <atomic>
#include <cstdint>

namespace ruvonex::vector::store {

class ChangeCount {
 public:
  class Note {
   public:
    explicit Note(std::atomic<std::uint64_t>& count) : count_(count) { count_.fetch_add(1, std::memory_order_acq_rel); }
    Note(const Note&) = delete;
    Note& operator=(const Note&) = delete;
    ~Note() { count_.fetch_add(1, std::memory_order_acq_rel); }

   private:
    std::atomic<std::uint64_t>& count_;
  };

  Note note() { return Note(count_); }
  // The count now; a flush reads it before it writes anything.
  std::uint64_t read() const { return count_.load(std::memory_order_acquire); }
  // The files hold everything that was changed before the count was `at`.
  void mark_saved(std::uint64_t at) { saved_.store(at, std::memory_order_release); }
  // No change since the files last held everything.
  bool files_hold_everything() const {
    const std::uint64_t saved = saved_.load(std::memory_order_acquire);
    return saved != NOT_SAVED && saved == read();
  }

 private:
  static constexpr std::uint64_t NOT_SAVED = ~std::uint64_t{0};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> saved_{NOT_SAVED};
};

}  // namespace ruvonex::vector::store
