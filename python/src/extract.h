// Conversions of single Python values into C++ values.
//
// Each function either returns the value or throws PythonError with the
// Python error set: TypeError for a value of the wrong kind, OverflowError
// for an integer outside the target's range (negative for an unsigned type).
// Arguments::get wraps the TypeError in "argument '{}': {}".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ruvonex::python {

// A str (subclasses included) as UTF-8; the view lives as long as the object.
std::string_view extract_string_view(PyObject* object);
std::string extract_string(PyObject* object);
// True exactly for a str or an instance of a str subclass.
inline bool is_string(PyObject* object) { return PyUnicode_Check(object) != 0; }

// Only True and False.
bool extract_bool(PyObject* object);

// Any int, float or object with a float or index conversion.
double extract_double(PyObject* object);
// Through a double, so out-of-range values become ±inf.
float extract_float(PyObject* object);

// An int or an object with an integer index (a NumPy integer); a float is a
// TypeError.
std::int64_t extract_i64(PyObject* object);
std::uint64_t extract_u64(PyObject* object);
std::uint32_t extract_u32(PyObject* object);
inline std::size_t extract_size(PyObject* object) {
  return static_cast<std::size_t>(extract_u64(object));
}
std::uint8_t extract_u8(PyObject* object);

// Sequences: any sequence but a str; each element converted in order, the
// first failing element ending the conversion with its error. A contiguous
// one-dimensional float32 NumPy array is copied at once.
std::vector<float> extract_float_list(PyObject* object);
std::vector<std::uint32_t> extract_u32_list(PyObject* object);
std::vector<std::string> extract_string_list(PyObject* object);
std::vector<std::vector<float>> extract_float_lists(PyObject* object);

// A dict or list (subclasses included), borrowed from the caller.
PyObject* extract_dict(PyObject* object);
PyObject* extract_list(PyObject* object);

}  // namespace ruvonex::python
