/*
 * Matches the arguments of a Python vectorcall to a declared parameter list and reports mismatches
 * in Python's own wording. The constructor places positional values first, then keywords, and last
 * looks for required parameters still empty; this order is what lets it notice an argument given
 * twice. Lookups by name then read the stored pointers, where null means an optional argument was
 * left out. No references are taken here, so the caller's arguments and parameter list must
 * outlive the object's use.
 */
#include "python/src/arguments.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "python/src/extract.h"

namespace ruvonex::python {

namespace {

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'", as Python lists missing arguments.
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += "'";
    text += names[i];
    text += "'";
  }
  return text;
}

std::string plural(std::size_t count, const char* word) {
  return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

}  // namespace

Arguments::Arguments(std::string_view function, std::span<const Parameter> parameters,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    : parameters_(parameters) {
  // Checked before anything is written to values_. It is a logic_error because the declaration is
  // at fault, not the Python caller.
  if (parameters.size() > MAX_PARAMETERS) throw std::logic_error("too many parameters");
  // Made only for an error message.
  const auto callee = [function] {
    std::string text(function);
    text += "()";
    return text;
  };
  // The macro clears the flag bit that vectorcall may set in nargs, leaving the plain count.
  const auto positional_count = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));

  std::size_t max_positional = 0;
  std::size_t min_positional = 0;
  // Counting stops at the first keyword-only parameter, so those must be declared after the
  // positional ones.
  for (const Parameter& parameter : parameters) {
    if (parameter.keyword_only) break;
    ++max_positional;
    // The minimum is the position of the last required parameter: one required and one optional
    // give "from 1 to 2".
    if (parameter.required) min_positional = max_positional;
  }
  if (positional_count > max_positional) {
    const std::string takes = min_positional == max_positional
                                  ? std::to_string(max_positional)
                                  : "from " + std::to_string(min_positional) + " to " +
                                        std::to_string(max_positional);
    throw_type_error(callee() + " takes " + takes + " positional argument" +
                     (max_positional == 1 ? "" : "s") + " but " + std::to_string(positional_count) +
                     (positional_count == 1 ? " was" : " were") + " given");
  }
  for (std::size_t i = 0; i < positional_count; ++i) values_[i] = args[i];

  const Py_ssize_t keyword_count = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    const std::string_view keyword = extract_string_view(PyTuple_GET_ITEM(kwnames, k));
    std::size_t index = 0;
    while (index < parameters.size() && keyword != parameters[index].name) ++index;
    if (index == parameters.size()) {
      throw_type_error(callee() + " got an unexpected keyword argument '" + std::string(keyword) +
                       "'");
    }
    // Catches a keyword that repeats a positional argument as well as one given twice.
    if (values_[index] != nullptr) {
      throw_type_error(callee() + " got multiple values for argument '" + std::string(keyword) +
                       "'");
    }
    // Vectorcall stores keyword values right after the positional ones: with 2 positional
    // arguments, keyword 1 is args[3].
    values_[index] = args[positional_count + static_cast<std::size_t>(k)];
  }

  // Names are gathered first so that one message can list them all; missing positional arguments
  // are reported before keyword-only ones.
  std::vector<std::string_view> missing_positional;
  std::vector<std::string_view> missing_keyword;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (!parameters[i].required || values_[i] != nullptr) continue;
    (parameters[i].keyword_only ? missing_keyword : missing_positional)
        .push_back(parameters[i].name);
  }
  if (!missing_positional.empty()) {
    throw_type_error(callee() + " missing " +
                     plural(missing_positional.size(), "required positional argument") + ": " +
                     quoted_list(missing_positional));
  }
  if (!missing_keyword.empty()) {
    throw_type_error(callee() + " missing " +
                     plural(missing_keyword.size(), "required keyword-only argument") + ": " +
                     quoted_list(missing_keyword));
  }
}

// An unknown name is a mistake in the calling C++ code, hence a logic_error and not a Python
// TypeError.
std::size_t Arguments::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    if (name == parameters_[i].name) return i;
  }
  throw std::logic_error("no parameter named " + std::string(name));
}

PyObject* Arguments::object(std::string_view name) const { return values_[index_of(name)]; }

// Null stands for both an omitted argument and an explicit None; callers that must tell them apart
// use object().
PyObject* Arguments::object_unless_none(std::string_view name) const {
  PyObject* value = object(name);
  return value == Py_None ? nullptr : value;
}

}  // namespace ruvonex::python
