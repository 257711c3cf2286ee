// Static Python classes defined in C++.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace ruvonex::python {

// A type object with every slot empty but its name and instance size, ready
// to be filled and passed to PyType_Ready. Static types keep one reference
// of their own for the life of the process.
inline PyTypeObject blank_type(const char* name, Py_ssize_t basic_size) {
  PyTypeObject type{};
  // Set through the object header the type begins with: a cast of the
  // type's address to PyObject* would write it as another type.
  Py_SET_REFCNT(&type.ob_base.ob_base, 1);
  type.tp_name = name;
  type.tp_basicsize = basic_size;
  return type;
}

}  // namespace ruvonex::python
