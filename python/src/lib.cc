// The extension module `ruvonex`: the function open and the classes
// VectorDatabase and VectorDatabaseIdIterator, nothing else.
//
// The module lives in one interpreter only: its types, the open stores and
// the callbacks they hold are process-wide objects of the interpreter that
// first imported it. Importing it from any other (sub-)interpreter raises
// ImportError instead of handing that interpreter objects it does not own.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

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

// A module size of 0 (no per-interpreter state) makes the interpreter call
// the entry on every import instead of copying the first module's
// attributes into a new one, so a second interpreter meets the check in
// PyInit_ruvonex.
PyModuleDef ruvonex_module = {
    PyModuleDef_HEAD_INIT, "ruvonex", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

inline constexpr const char* SUBINTERPRETER_IMPORT_ERROR =
    "ruvonex does not support sub-interpreters: import it from the interpreter that imported it first";

// The interpreter that imported the module first; -1 until then.
std::atomic<std::int64_t> owning_interpreter{-1};
// The module object, created once per process by the owning interpreter;
// only touched with that interpreter's lock held.
PyObject* module_object = nullptr;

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

// Whether the calling interpreter may use the module: the first one to ask
// becomes its owner. False with ImportError set for any other interpreter,
// and with the pending error (SystemError when none) when the interpreter's
// ID cannot be read.
bool claim_interpreter() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "the interpreter's ID cannot be read");
    return false;
  }
  std::int64_t owner = -1;
  if (owning_interpreter.compare_exchange_strong(owner, id) || owner == id) return true;
  PyErr_SetString(PyExc_ImportError, SUBINTERPRETER_IMPORT_ERROR);
  return false;
}

PyObject* module_entry() {
  if (!claim_interpreter()) return nullptr;
  if (module_object == nullptr) module_object = create_module();
  Py_XINCREF(module_object);
  return module_object;
}

}  // namespace

}  // namespace ruvonex::python

PyMODINIT_FUNC PyInit_ruvonex() { return ruvonex::python::module_entry(); }
