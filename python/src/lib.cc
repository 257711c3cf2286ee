// The extension module `ruvonex`: the function open and the classes
// VectorDatabase and VectorDatabaseIdIterator, nothing else.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/src/database.h"
#include "python/src/errors.h"
#include "python/src/iterators.h"
#include "python/src/open.h"
#include "python/src/py_ref.h"
#include "src/text/install.h"

namespace ruvonex::python {

namespace {

PyMethodDef OPEN_DEF = {"open",
                        reinterpret_cast<PyCFunction>(
                            reinterpret_cast<void (*)()>(&open::open)),
                        METH_FASTCALL | METH_KEYWORDS, open::OPEN_DOC};

PyModuleDef ruvonex_module = {
    PyModuleDef_HEAD_INIT, "ruvonex", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

void add_object(PyObject* module, const char* name, PyObject* value) {
  Py_INCREF(value);
  if (PyModule_AddObject(module, name, value) < 0) {
    Py_DECREF(value);
    throw_python_error();
  }
}

// Adds the attribute and appends its name to __all__.
void add_exported(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyErr_Clear();
    all = PyRef::check(PyList_New(0));
    add_object(module, "__all__", all.get());
  }
  PyRef text = py_str(name);
  if (PyList_Append(all.get(), text.get()) < 0) throw_python_error();
  add_object(module, name, value);
}

PyObject* create_module() {
  return guarded([] {
    // Every store the module opens reaches its text index through this.
    text::install_text_index();
    PyRef module = PyRef::check(PyModule_Create(&ruvonex_module));
    PyRef name = PyRef::check(PyModule_GetNameObject(module.get()));
    PyRef open_function =
        PyRef::check(PyCFunction_NewEx(&OPEN_DEF, module.get(), name.get()));
    add_exported(module.get(), "open", open_function.get());
    add_exported(module.get(), "VectorDatabase",
                 reinterpret_cast<PyObject*>(vector_database_type()));
    add_exported(module.get(), "VectorDatabaseIdIterator",
                 reinterpret_cast<PyObject*>(id_iterator_type()));
    return module.release();
  });
}

}  // namespace

}  // namespace ruvonex::python

PyMODINIT_FUNC PyInit_ruvonex() { return ruvonex::python::create_module(); }
