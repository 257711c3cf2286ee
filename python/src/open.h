// ruvonex.open(): argument checks, the choice of store, the database object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>

#include "src/vector/store/vector_store.h"

namespace ruvonex::python::open {

// VectorStoreOptions from open()'s arguments. metric names: "l2" and
// "euclidean", "cos" and "cosine", "dot", "ip" and "inner_product" in any
// case; another raises ValueError "Unknown metric: {}".
vector::store::VectorStoreOptions build_store_options(
    std::size_t dimensions, std::optional<std::size_t> m, std::optional<std::size_t> ef_construction,
    std::optional<std::size_t> ef_search, bool quantization, const std::optional<std::string>& metric,
    std::optional<bool> rescore, std::optional<float> oversample);

// The module function, by the fast-call convention.
PyObject* open(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) noexcept;

// Its docstring, which starts with the text signature.
extern const char OPEN_DOC[];

}  // namespace ruvonex::python::open
