// WriterFirstMutex: a read-write lock that lets a waiting writer in before
// readers that arrive after it.
//
// std::shared_mutex on glibc prefers readers: while shared holders overlap
// without a gap, a thread waiting to take it exclusive waits for as long as
// the overlap lasts, which a few threads reading back to back can make
// forever. Here, once a writer waits, no new reader gets in: lock_shared()
// blocks and try_lock_shared() fails until the writer has come and gone,
// so the writer waits only for the readers already inside.
//
// The price is that a thread must never take the lock shared while it
// already holds it: with a writer waiting between the two, the second call
// waits for the writer, which waits for the first hold. A caller that needs
// the lock deeper down a path takes it once and passes the proof down.
//
// Meets the standard SharedMutex requirements, so std::shared_lock,
// std::unique_lock and std::scoped_lock work with it as with
// std::shared_mutex. Not recursive in either mode; unlocking a lock the
// thread does not hold is undefined, as for std::shared_mutex.
#pragma once

#include <pthread.h>

namespace ruvonex::base {

class WriterFirstMutex {
 public:
  // Throws std::system_error when the system cannot make the lock.
  WriterFirstMutex();
  ~WriterFirstMutex();

  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  // Exclusive. lock() throws std::system_error(resource_deadlock_would_occur)
  // when the calling thread holds the lock exclusive already.
  void lock();
  bool try_lock() noexcept;
  void unlock() noexcept;

  // Shared: waits, or fails, while a writer holds the lock or waits for it.
  void lock_shared();
  bool try_lock_shared() noexcept;
  void unlock_shared() noexcept;

 private:
  pthread_rwlock_t lock_;
};

}  // namespace ruvonex::base
