// Adapters that expose C++ functions to Python as methods and properties.
//
// A method body is a function
//   PyRef body(PyObject* self, const Arguments& args)
// declared with its parameters; method<Name, Parameters, Body> is the
// fast-call entry that binds the arguments and runs the body through
// guarded(). A property is a getter PyRef get(PyObject* self) and a setter
// void set(PyObject* self, PyObject* value); deleting the attribute raises
// AttributeError "can't delete attribute".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>

#include "python/src/arguments.h"
#include "python/src/errors.h"
#include "python/src/py_ref.h"

// A method docstring that starts with its text signature, which Python shows
// in help() and inspect.signature: RUVONEX_DOC("get($self, id)", "Get ...").
#define RUVONEX_DOC(signature, text) signature "\n--\n\n" text

namespace ruvonex::python {

template <std::size_t N>
using Parameters = std::array<Parameter, N>;

// The parameter list of a method that takes no arguments.
inline constexpr Parameters<0> NO_PARAMETERS{};

// `name` is a static string naming the method in argument errors;
// `parameters` a static Parameters array; `body` the method body.
template <const char* name, const auto& parameters, PyRef (*body)(PyObject*, const Arguments&)>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) noexcept {
  return guarded([&] {
    const Arguments bound(name, parameters, args, nargs, kwnames);
    return body(self, bound).release();
  });
}

// The method table entry of such a method; `doc` is a RUVONEX_DOC text.
template <const char* name, const auto& parameters, PyRef (*body)(PyObject*, const Arguments&)>
PyMethodDef method_def(const char* doc) {
  // Python calls the entry by the signature that the flags announce; the
  // table's field type is the old two-argument one.
  return {name,
          reinterpret_cast<PyCFunction>(
              reinterpret_cast<void (*)()>(&method<name, parameters, body>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

template <PyRef (*get)(PyObject*)>
PyObject* property_getter(PyObject* self, void*) noexcept {
  return guarded([&] { return get(self).release(); });
}

// The value's TypeError names the argument "value".
template <void (*set)(PyObject*, PyObject*)>
int property_setter(PyObject* self, PyObject* value, void*) noexcept {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  return guarded_status([&] {
    try {
      set(self, value);
    } catch (const PythonError&) {
      prefix_type_error("value");
      throw;
    }
  });
}

}  // namespace ruvonex::python
