#include "src/base/writer_first_mutex.h"

#include <cerrno>
#include <system_error>

namespace ruvonex::base {

namespace {

[[noreturn]] void throw_lock_error(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

WriterFirstMutex::WriterFirstMutex() {
  pthread_rwlockattr_t attributes;
  if (const int error = pthread_rwlockattr_init(&attributes); error != 0) {
    throw_lock_error(error, "read-write lock attributes");
  }
  // The "nonrecursive" kind is glibc's writer preference: a reader waits
  // behind a waiting writer, so a reader that already holds the lock must
  // not ask again (see the header).
  int error = pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (error == 0) error = pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
  if (error != 0) throw_lock_error(error, "read-write lock");
}

WriterFirstMutex::~WriterFirstMutex() { pthread_rwlock_destroy(&lock_); }

void WriterFirstMutex::lock() {
  const int error = pthread_rwlock_wrlock(&lock_);
  if (error != 0) throw_lock_error(error, "read-write lock");
}

bool WriterFirstMutex::try_lock() noexcept { return pthread_rwlock_trywrlock(&lock_) == 0; }

void WriterFirstMutex::unlock() noexcept { pthread_rwlock_unlock(&lock_); }

void WriterFirstMutex::lock_shared() {
  int error;
  // EAGAIN: as many readers as the lock can count hold it; one of them
  // leaves soon enough.
  do {
    error = pthread_rwlock_rdlock(&lock_);
  } while (error == EAGAIN);
  if (error != 0) throw_lock_error(error, "read-write lock");
}

bool WriterFirstMutex::try_lock_shared() noexcept { return pthread_rwlock_tryrdlock(&lock_) == 0; }

void WriterFirstMutex::unlock_shared() noexcept { pthread_rwlock_unlock(&lock_); }

}  // namespace ruvonex::base
