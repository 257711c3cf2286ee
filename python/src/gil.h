// Releasing the interpreter lock around work that touches no Python object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace ruvonex::python {

// Releases the interpreter lock for its lifetime and takes it back when it
// goes away, also while an exception unwinds through it. Nothing in its
// scope may touch a Python object or a PyRef.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* const state_;
};

// Runs work() without the interpreter lock and returns its result; an
// exception of work() reaches the caller after the lock is taken back.
template <typename Work>
decltype(auto) without_gil(Work&& work) {
  GilRelease released;
  return std::forward<Work>(work)();
}

}  // namespace ruvonex::python
