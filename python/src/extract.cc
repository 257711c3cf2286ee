/*
 * Converts Python objects to C++ values, each function checking the kind and range before it
 * returns. The narrow unsigned types go through extract_u64 and then a limit check, while the list
 * functions share for_each_element and pass it the matching single-value converter. Float lists
 * first try a bulk copy from a NumPy array or a direct read of a list, and fall back to the
 * general path. Errors are thrown as PythonError, so a partly filled vector is simply dropped.
 */
#include "python/src/extract.h"

#include <limits>

#include "python/src/errors.h"
#include "python/src/numpy_arrays.h"
#include "python/src/py_ref.h"

namespace ruvonex::python {

namespace {

[[noreturn]] void throw_expected(const char* expected, PyObject* object) {
  throw_type_error(std::string("expected ") + expected + ", got " + type_name(object));
}

// Negative numbers and those above 64 bits already fail in extract_u64. For an 8-bit target, 255
// passes and 300 raises "int 300 does not fit an unsigned 8-bit integer".
std::uint64_t extract_unsigned_at_most(PyObject* object, std::uint64_t max, const char* type) {
  const std::uint64_t value = extract_u64(object);
  if (value > max) {
    throw_error(PyExc_OverflowError,
                "int " + std::to_string(value) + " does not fit an unsigned " + type + " integer");
  }
  return value;
}

// Calls convert(item) for every element of a sequence that is not a str.
template <typename Convert>
void for_each_element(PyObject* object, Convert convert) {
  if (is_string(object)) throw_type_error("a str cannot be read as a list");
  if (!PySequence_Check(object)) throw_expected("a sequence", object);
  // The length is read once. If convert runs Python code that shrinks the sequence,
  // PySequence_GetItem raises IndexError; items added past this length are not visited.
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) throw_python_error();
  for (Py_ssize_t i = 0; i < size; ++i) {
    // Holds a reference of its own, so the item outlives its removal from the sequence during
    // convert.
    PyRef item = PyRef::check(PySequence_GetItem(object, i));
    convert(item.get());
  }
}

template <typename T, typename Convert>
std::vector<T> extract_sequence(PyObject* object, Convert convert) {
  std::vector<T> values;
  // Only for these two is Py_SIZE the number of elements; for other sequences the vector grows as
  // it goes.
  if (PyList_Check(object) || PyTuple_Check(object)) {
    values.reserve(static_cast<std::size_t>(Py_SIZE(object)));
  }
  for_each_element(object, [&](PyObject* item) { values.push_back(convert(item)); });
  return values;
}

}  // namespace

std::string_view extract_string_view(PyObject* object) {
  if (!is_string(object)) throw_expected("str", object);
  Py_ssize_t size = 0;
  // The text is cached inside the str object, which is why a view can be returned. A str with lone
  // surrogates has no UTF-8 form and fails here.
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) throw_python_error();
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

std::string extract_string(PyObject* object) { return std::string(extract_string_view(object)); }

bool extract_bool(PyObject* object) {
  if (!PyBool_Check(object)) throw_expected("bool", object);
  return object == Py_True;
}

double extract_double(PyObject* object) {
  const double value = PyFloat_AsDouble(object);
  // -1.0 is both a valid value and the failure mark, so only the error indicator tells them apart.
  if (value == -1.0 && PyErr_Occurred()) throw_python_error();
  return value;
}

float extract_float(PyObject* object) { return static_cast<float>(extract_double(object)); }

std::int64_t extract_i64(PyObject* object) {
  // Turns index-like objects into a real int and refuses floats, which have no index conversion.
  PyRef index = PyRef::check(PyNumber_Index(object));
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) throw_python_error();
  return value;
}

std::uint64_t extract_u64(PyObject* object) {
  PyRef index = PyRef::check(PyNumber_Index(object));
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The failure mark equals the largest 64-bit value, which is itself a valid result.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
  return value;
}

std::uint32_t extract_u32(PyObject* object) {
  return static_cast<std::uint32_t>(
      extract_unsigned_at_most(object, std::numeric_limits<std::uint32_t>::max(), "32-bit"));
}

std::uint8_t extract_u8(PyObject* object) {
  return static_cast<std::uint8_t>(
      extract_unsigned_at_most(object, std::numeric_limits<std::uint8_t>::max(), "8-bit"));
}

std::vector<float> extract_float_list(PyObject* object) {
  // A strided view is not copied in bulk; its elements are read one by one below.
  if (auto view = numpy::float32_array_view(object, 1);
      view && view->layout != numpy::Layout::Strided) {
    return numpy::copy_vector(*view);
  }
  // A list of exact floats is read in place: reading such an item runs no
  // Python code, so the list cannot change meanwhile. Anything else takes
  // the general path from the start.
  if (PyList_Check(object)) {
    const Py_ssize_t size = PyList_GET_SIZE(object);
    std::vector<float> values;
    values.reserve(static_cast<std::size_t>(size));
    Py_ssize_t i = 0;
    for (; i < size; ++i) {
      PyObject* item = PyList_GET_ITEM(object, i);
      if (!PyFloat_CheckExact(item)) break;
      values.push_back(static_cast<float>(PyFloat_AS_DOUBLE(item)));
    }
    // An empty list returns here too. For [1.0, 2, 3.0] the loop stops at i = 1, the partial
    // vector is dropped and the general path converts all three items again.
    if (i == size) return values;
  }
  return extract_sequence<float>(object, extract_float);
}

std::vector<std::uint32_t> extract_u32_list(PyObject* object) {
  return extract_sequence<std::uint32_t>(object, extract_u32);
}

std::vector<std::string> extract_string_list(PyObject* object) {
  return extract_sequence<std::string>(object, extract_string);
}

std::vector<std::vector<float>> extract_float_lists(PyObject* object) {
  if (auto view = numpy::float32_array_view(object, 2);
      view && view->layout != numpy::Layout::Strided) {
    return numpy::copy_rows(*view);
  }
  // Each row goes through extract_float_list, so a row can still take one of its fast paths.
  return extract_sequence<std::vector<float>>(object, extract_float_list);
}

PyObject* extract_dict(PyObject* object) {
  if (!PyDict_Check(object)) throw_expected("dict", object);
  return object;
}

PyObject* extract_list(PyObject* object) {
  if (!PyList_Check(object)) throw_expected("list", object);
  return object;
}

}  // namespace ruvonex::python
