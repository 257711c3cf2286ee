/*
 * Runs one Python interpreter for the whole test program and lets tests evaluate code in it. A
 * static initializer registers the environment before main, GoogleTest then starts the interpreter
 * ahead of the first test and shuts it down after the last, and the helpers share one globals dict
 * in between. They must not be called outside that span, because the dict does not exist then.
 */
#include "python/src/python_testing.h"

#include <gtest/gtest.h>

#include <stdexcept>

// The interpreter and NumPy keep allocations alive past finalization by
// design; under the leak checker only leaks outside them are reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpython\nleak:_multiarray_umath\nleak:numpy\n";
}

namespace ruvonex::python::testing {

namespace {

PyObject* globals = nullptr;

class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // 0 leaves Python's signal handlers uninstalled, so the test program keeps its own.
    Py_InitializeEx(0);
    globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    exec("import numpy as np");
  }
  void TearDown() override {
    // The dict must be dropped while the interpreter is still alive.
    Py_CLEAR(globals);
    Py_FinalizeEx();
  }
};

const ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

// Needs a pending Python error; fetching takes it out of the interpreter, so the next call starts
// without it.
std::string fetch_and_describe() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = value != nullptr ? repr(value) : "unknown error";
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

}  // namespace

PyRef eval(const std::string& expression) {
  PyRef result = PyRef::steal(PyRun_String(expression.c_str(), Py_eval_input, globals, globals));
  if (!result) throw std::runtime_error("eval(" + expression + "): " + fetch_and_describe());
  return result;
}

void exec(const std::string& statements) {
  PyRef result = PyRef::steal(PyRun_String(statements.c_str(), Py_file_input, globals, globals));
  if (!result) throw std::runtime_error("exec: " + fetch_and_describe());
}

std::string outcome(const std::string& expression) {
  PyRef result = PyRef::steal(PyRun_String(expression.c_str(), Py_eval_input, globals, globals));
  if (result) return str(result.get());
  // The error is still pending, so throwing PythonError sends it through raised(), the same path a
  // failing binding body takes.
  const Raised error = raised([] { throw PythonError(); });
  return error.type + ": " + error.message;
}

void set_global(const char* name, PyObject* object) {
  if (PyDict_SetItemString(globals, name, object) < 0) {
    throw std::runtime_error("set_global: " + fetch_and_describe());
  }
}

std::string str(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Str(object));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) return fetch_and_describe();
  return utf8;
}

std::string repr(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Repr(object));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) return "<repr failed>";
  return utf8;
}

}  // namespace ruvonex::python::testing
