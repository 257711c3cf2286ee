// Sparse vectors given from Python.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <vector>

#include "src/vector/sparse/sparse_vector.h"

namespace ruvonex::python::sparse {

// Reads the two accepted forms: a dict {dimension: weight} (`values` is then
// ignored), or a sequence of dimensions with `values`, one weight per
// dimension. Repeated dimensions keep their first weight. Throws PythonError
// (TypeError or OverflowError for a dimension that is not an unsigned 32-bit
// integer or a weight that is not a number; ValueError when `values` is
// missing or of another length), or StoreError for a non-finite weight.
vector::sparse::SparseVector parse_sparse_vector(PyObject* indices_or_dict,
                                                 const std::optional<std::vector<float>>& values);

}  // namespace ruvonex::python::sparse
