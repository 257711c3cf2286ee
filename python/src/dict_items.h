// Reading dicts (subclasses included) safely while converting their items.
//
// Converting a value can run Python code (a __float__ or __index__ method)
// that changes the dict being read; these helpers hold their own reference
// to every key and value they hand out and stop with an error when the dict
// changes size meanwhile, as Python's own dict iteration does.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/src/errors.h"
#include "python/src/py_ref.h"

namespace ruvonex::python {

// Calls visit(key, value) for each item in the dict's order. Throws
// PythonError (RuntimeError "dictionary changed size during iteration") when
// a visit changed the dict's size.
template <typename Visit>
void for_each_dict_item(PyObject* dict, Visit visit) {
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &position, &key, &value)) {
    const PyRef held_key = PyRef::borrow(key);
    const PyRef held_value = PyRef::borrow(value);
    visit(held_key.get(), held_value.get());
    if (PyDict_Size(dict) != size) {
      throw_error(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
  }
}

// The value stored under a str key, or an empty reference when there is none.
PyRef dict_get(PyObject* dict, const char* key);

// Stores value under a str key; throws PythonError when the dict refuses.
void dict_set(PyObject* dict, const char* key, const PyRef& value);

// A str key made on first use and kept for the life of the process, for the
// keys that every search hit or record sets again: making the str from its C
// string each time costs as much as the rest of such a dict. Used with the
// interpreter lock held, which guards the cached object.
class DictKey {
 public:
  explicit constexpr DictKey(const char* text) : text_(text) {}
  // Throws PythonError when the str cannot be made.
  PyObject* get();

 private:
  const char* text_;
  PyObject* object_ = nullptr;  // interned; never released
};

// The keys that the result dicts and the item dicts share.
inline constinit DictKey ID_KEY{"id"};
inline constinit DictKey METADATA_KEY{"metadata"};
inline constinit DictKey SCORE_KEY{"score"};

void dict_set(PyObject* dict, DictKey& key, const PyRef& value);
// dict_get with a kept key: no str is made and hashed per lookup.
PyRef dict_get(PyObject* dict, DictKey& key);

}  // namespace ruvonex::python
