// Filter dictionaries: the "$"-operator language in which Python callers
// restrict searches, counts and deletions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "src/vector/store/filter.h"

namespace ruvonex::python::filters {

// Builds the filter tree of a dict (subclasses included):
//   {"$and": [f, ...]}, {"$or": [f, ...]}, {"$not": f} (looked at in this
//   order; other keys of such a dict are ignored), otherwise one condition
//   per field: a plain value gives Eq, an operator dict gives one condition
//   per operator ("$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in",
//   "$contains"). One condition is returned bare; none or several are And-ed.
// Throws PythonError: ValueError for a malformed filter, TypeError for a key
// or operand of the wrong type. Filters nested deeper than
// types::MAX_JSON_DEPTH are refused with ValueError.
vector::store::MetadataFilter parse_filter(PyObject* filter);

}  // namespace ruvonex::python::filters
