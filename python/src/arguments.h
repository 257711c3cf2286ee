// Binding the arguments of a call from Python to a method's parameters.
//
// Methods take their arguments by CPython's fast-call convention (a vector of
// positional values followed by keyword values, and a tuple of the keyword
// names). Arguments matches them to the declared parameters the way a Python
// function would, raising TypeError for too many positional arguments, an
// unknown keyword, a parameter given twice or a required one left out, and
// then converts each with the extract functions, naming the argument in
// every TypeError ("argument 'k': ...").
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "python/src/errors.h"

namespace ruvonex::python {

struct Parameter {
  // A view of a static string: its length is known once, not per call.
  std::string_view name;
  bool required = false;
  bool keyword_only = false;  // keyword-only parameters follow all others
};

class Arguments {
 public:
  static constexpr std::size_t MAX_PARAMETERS = 16;

  // `function` names the callee in error messages ("search"); `parameters`
  // must outlive this object. Throws PythonError (TypeError) when the call
  // does not fit the parameters.
  Arguments(std::string_view function, std::span<const Parameter> parameters,
            PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

  // The argument as passed, borrowed; nullptr when it was left out.
  PyObject* object(std::string_view name) const;
  // The same, but nullptr also when it is None.
  PyObject* object_unless_none(std::string_view name) const;

  // A required argument (or one whose absence the method does not allow),
  // converted by convert(PyObject*).
  template <typename Convert>
  auto get(std::string_view name, Convert convert) const {
    PyObject* value = object(name);
    if (value == nullptr) throw std::logic_error("required argument left out");
    return convert_named(name, value, convert);
  }

  // An optional argument for which None is the same as leaving it out.
  template <typename Convert>
  auto get_optional(std::string_view name, Convert convert) const
      -> std::optional<std::invoke_result_t<Convert, PyObject*>> {
    PyObject* value = object_unless_none(name);
    if (value == nullptr) return std::nullopt;
    return convert_named(name, value, convert);
  }

  // An argument whose default applies only when it is left out; None is
  // converted like any other value (and so usually refused).
  template <typename Convert, typename Default>
  auto get_or(std::string_view name, Convert convert, Default fallback) const
      -> std::invoke_result_t<Convert, PyObject*> {
    PyObject* value = object(name);
    if (value == nullptr) return fallback;
    return convert_named(name, value, convert);
  }

 private:
  std::size_t index_of(std::string_view name) const;

  template <typename Convert>
  static auto convert_named(std::string_view name, PyObject* value, Convert convert) {
    try {
      return convert(value);
    } catch (const PythonError&) {
      prefix_type_error(name);
      throw;
    }
  }

  std::span<const Parameter> parameters_;
  std::array<PyObject*, MAX_PARAMETERS> values_{};  // borrowed; nullptr when left out
};

}  // namespace ruvonex::python
