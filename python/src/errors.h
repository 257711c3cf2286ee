// How errors cross the boundary between C++ and Python.
//
// Inside the binding every failure is a C++ exception:
// - PythonError: the Python error indicator is already set (a C API call
//   failed, or one of the throw_* helpers below set it);
// - any other std::exception: an error of the core, which becomes a
//   ValueError or RuntimeError by its message (conversions::convert_error);
// - DatabaseClosed: ValueError with its message;
// - std::bad_alloc: MemoryError.
// Each entry point called by Python runs its body through guarded(), the one
// place where these exceptions become the Python error that is returned.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ruvonex::python {

class PythonError : public std::exception {
 public:
  const char* what() const noexcept override { return "a Python exception is set"; }
};

// Thrown by any use of a database whose store is gone (after close(), or
// after its collection was deleted); safe to throw without the interpreter
// lock.
class DatabaseClosed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws PythonError for the error the interpreter has already set.
[[noreturn]] void throw_python_error();
// Sets a Python exception of `type` with `message` and throws PythonError.
[[noreturn]] void throw_error(PyObject* type, const std::string& message);
[[noreturn]] inline void throw_value_error(const std::string& message) {
  throw_error(PyExc_ValueError, message);
}
[[noreturn]] inline void throw_type_error(const std::string& message) {
  throw_error(PyExc_TypeError, message);
}

// Takes the pending Python error (if any) aside for its lifetime and sets it
// again when it goes away, so that code which may raise and clear errors of
// its own can run in between (finalizers, warnings).
class PendingError {
 public:
  PendingError() noexcept;
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;
  ~PendingError();

 private:
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exception_;
#else
  PyObject* type_;
  PyObject* value_;
  PyObject* traceback_;
#endif
};

// Sets the Python error for the exception being handled; call it only inside
// a catch block.
void set_error_from_current_exception() noexcept;

// When the pending Python error is a TypeError or an OverflowError,
// replaces it with one of the same type reading "argument '{name}':
// {message}"; any other error stays as it is.
void prefix_type_error(std::string_view argument_name) noexcept;

// The short name of an object's type ("tuple", "int"), or "unknown" when it
// cannot be read. Never leaves an error set.
std::string type_name(PyObject* object);

// Runs body() (which returns a new reference) and turns every exception into
// the pending Python error and a null result, as Python expects of a C
// function.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// The same for entry points that report failure as -1 (setters, slots).
template <typename Body>
int guarded_status(Body&& body) noexcept {
  try {
    body();
    return 0;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

}  // namespace ruvonex::python
