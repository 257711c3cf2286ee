// Record dicts: {"id", "vector", "metadata"}, the Python form of one record.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>
#include <string_view>

#include "python/src/py_ref.h"
#include "src/types/json_value.h"

namespace ruvonex::python {

// A new list of Python floats.
PyRef float_list(std::span<const float> values);
// metadata null gives None.
PyRef record_dict(std::string_view id, std::span<const float> vector,
                  const types::JsonValue& metadata);

}  // namespace ruvonex::python
