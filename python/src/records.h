// Record dicts: {"id", "vector", "metadata"}, the Python form of one record,
// and the lists they and other results are made of.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>
#include <string>
#include <string_view>

#include "python/src/py_ref.h"
#include "src/types/json_value.h"

namespace ruvonex::python {

// A new list of Python floats.
PyRef float_list(std::span<const float> values);
// A new list of str.
PyRef string_list(std::span<const std::string> values);
// metadata null gives None.
PyRef record_dict(std::string_view id, std::span<const float> vector,
                  const types::JsonValue& metadata);

}  // namespace ruvonex::python
