/*
 * Carries failures across the C API in both directions. The throwing helpers put the details in
 * Python's error indicator and throw PythonError as a bare marker;
 * set_error_from_current_exception later turns whatever was thrown back into that indicator. The
 * indicator is the state shared by nearly everything here, so the interpreter lock must be held.
 */
#include "python/src/errors.h"

#include <new>

#include "python/src/conversions.h"
#include "python/src/py_ref.h"

namespace ruvonex::python {

// For C API calls that return a new reference or null; null becomes PythonError.
PyRef PyRef::check(PyObject* object) {
  if (object == nullptr) throw_python_error();
  return PyRef(object);
}

PyRef py_uint(std::uint64_t value) { return PyRef::check(PyLong_FromUnsignedLongLong(value)); }

void throw_python_error() {
  // A C API call that fails without setting an error would otherwise make the
  // interpreter report a bare SystemError without any hint.
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "internal error: a Python call failed without an exception");
  }
  throw PythonError();
}

void throw_error(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PythonError();
}

#if PY_VERSION_HEX >= 0x030C0000
// Fetching also clears the indicator; with no error pending it yields null, and restoring null
// clears whatever was raised in between.
PendingError::PendingError() noexcept : exception_(PyErr_GetRaisedException()) {}
PendingError::~PendingError() { PyErr_SetRaisedException(exception_); }
#else
PendingError::PendingError() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
PendingError::~PendingError() { PyErr_Restore(type_, value_, traceback_); }
#endif

void set_error_from_current_exception() noexcept {
  try {
    // Rethrows the exception being handled so that the handlers can sort it by type. The specific
    // types derive from std::exception, so their handlers must stay above the general one.
    throw;
  } catch (const PythonError&) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "internal error: exception reported without being set");
    }
  } catch (const DatabaseClosed& closed) {
    PyErr_SetString(PyExc_ValueError, closed.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    conversions::convert_error(error);
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal error: unknown C++ exception");
  }
}

void prefix_type_error(std::string_view argument_name) noexcept {
  // An int out of an argument's range is as much the argument's fault.
  PyObject* kind = PyErr_ExceptionMatches(PyExc_TypeError)       ? PyExc_TypeError
                   : PyErr_ExceptionMatches(PyExc_OverflowError) ? PyExc_OverflowError
                                                                 : nullptr;
  if (kind == nullptr) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // The fetch empties the indicator, since PyObject_Str below must not run with an error pending.
  PyErr_Fetch(&type, &value, &traceback);
  // Makes value a real exception instance, so that its str() is the message.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef type_ref = PyRef::steal(type);
  PyRef value_ref = PyRef::steal(value);
  PyRef traceback_ref = PyRef::steal(traceback);
  PyRef message = PyRef::steal(value != nullptr ? PyObject_Str(value) : nullptr);
  if (!message) {
    PyErr_Clear();
    message = PyRef::steal(PyUnicode_FromString(""));
    // If even the empty string cannot be made, that newer error stays pending.
    if (!message) return;
  }
  // A string_view need not end in a null character, which %s relies on.
  const std::string name(argument_name);
  // For the argument "ids", "expected str, got int" becomes "argument 'ids': expected str, got
  // int".
  PyErr_Format(kind, "argument '%s': %U", name.c_str(), message.get());
}

std::string type_name(PyObject* object) {
  PyRef name = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  PyRef text = PyRef::steal(name ? PyObject_Str(name.get()) : nullptr);
  Py_ssize_t size = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "unknown";
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

}  // namespace ruvonex::python
