// An embedded interpreter for the binding's tests.
//
// The interpreter is started once for the whole test executable (with NumPy
// imported as `np` into the globals that eval and exec use) and the main
// thread holds the interpreter lock throughout.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "python/src/errors.h"
#include "python/src/py_ref.h"

namespace ruvonex::python::testing {

// The value of a Python expression; fails the test if it raises.
PyRef eval(const std::string& expression);
// Runs statements in the shared globals (definitions stay for later evals).
void exec(const std::string& statements);

// str() of the expression's value, or "Type: message" when it raises.
std::string outcome(const std::string& expression);
// Binds a global name for eval and exec.
void set_global(const char* name, PyObject* object);

// str() and repr() of an object.
std::string str(PyObject* object);
std::string repr(PyObject* object);

// The Python exception that a C++ body ended with, as Python would see it
// after guarded(): its type name and message. Empty type when the body
// returned normally.
struct Raised {
  std::string type;
  std::string message;
};

template <typename Body>
Raised raised(Body&& body) {
  try {
    body();
    return {};
  } catch (...) {
    set_error_from_current_exception();
  }
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef type_ref = PyRef::steal(type);
  PyRef value_ref = PyRef::steal(value);
  PyRef traceback_ref = PyRef::steal(traceback);
  return {reinterpret_cast<PyTypeObject*>(type)->tp_name, str(value)};
}

}  // namespace ruvonex::python::testing
