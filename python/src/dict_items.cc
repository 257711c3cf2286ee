/*
 * Reads and writes dict items under str keys, given as C strings or as kept DictKey objects.
 * Python errors become PythonError, and values found come back as held references.
 */
#include "python/src/dict_items.h"

namespace ruvonex::python {

PyRef dict_get(PyObject* dict, const char* key) {
  PyRef name = PyRef::check(PyUnicode_FromString(key));
  PyObject* value = PyDict_GetItemWithError(dict, name.get());
  // Null alone means the key is absent; only a pending error, such as one from a key comparison,
  // makes it a failure.
  if (value == nullptr && PyErr_Occurred()) throw_python_error();
  return PyRef::borrow(value);
}

void dict_set(PyObject* dict, const char* key, const PyRef& value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw_python_error();
}

PyObject* DictKey::get() {
  if (object_ == nullptr) {
    // A failure leaves object_ null, so the next call tries again.
    object_ = PyUnicode_InternFromString(text_);
    if (object_ == nullptr) throw_python_error();
  }
  return object_;
}

PyRef dict_get(PyObject* dict, DictKey& key) {
  PyObject* value = PyDict_GetItemWithError(dict, key.get());
  if (value == nullptr && PyErr_Occurred()) throw_python_error();
  return PyRef::borrow(value);
}

void dict_set(PyObject* dict, DictKey& key, const PyRef& value) {
  if (PyDict_SetItem(dict, key.get(), value.get()) < 0) throw_python_error();
}

}  // namespace ruvonex::python
