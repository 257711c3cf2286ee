// Owned references to Python objects.
//
// A PyRef holds one strong reference and drops it when it goes away, so a
// C++ exception thrown between creating an object and handing it to Python
// leaks nothing. Every PyRef is created, copied and destroyed with the
// interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "src/base/utf8.h"

namespace ruvonex::python {

class PyRef {
 public:
  PyRef() noexcept = default;

  // Takes over a new reference (which may be null).
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Adds a reference to a borrowed object (which may be null).
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }
  // Takes over the new reference that a C API call returned; throws
  // PythonError (errors.h) when the call failed and returned null.
  static PyRef check(PyObject* object);

  PyRef(const PyRef& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  // Gives the reference to the caller, who must drop it.
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}

  PyObject* object_ = nullptr;
};

// True or False.
inline PyRef py_bool(bool value) noexcept { return PyRef::borrow(value ? Py_True : Py_False); }

// A new str holding UTF-8 text; throws PythonError for invalid UTF-8.
//
// ASCII text (ids, member names) is copied straight into a new str: for
// the short texts of search hits the decoder's own ASCII path costs more
// than the copy. The empty text and single characters still go through the
// decoder, which hands out the interpreter's shared str for them.
inline PyRef py_str(std::string_view text) {
  if (text.size() > 1 && base::is_ascii(text)) {
    PyObject* object = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
    if (object != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(object), text.data(), text.size());
    return PyRef::check(object);
  }
  return PyRef::check(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

// A new int.
PyRef py_uint(std::uint64_t value);

}  // namespace ruvonex::python
