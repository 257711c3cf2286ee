// Edge arguments and results.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "python/src/py_ref.h"
#include "src/vector/store/edge_store/edge.h"

namespace ruvonex::python::edges {

// "outgoing", "incoming" or "both", exactly; any other text raises
// ValueError "Invalid direction '{}'. Expected 'outgoing', 'incoming', or
// 'both'.".
vector::store::edge_store::EdgeDirection parse_direction(std::string_view direction);

// A new dict with "from_id", "to_id", "edge_type", "weight" and "metadata"
// (None when the edge has none) in this order.
PyRef edge_to_dict(const vector::store::edge_store::Edge& edge);

}  // namespace ruvonex::python::edges
