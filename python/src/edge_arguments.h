// The arguments that the edge and graph methods share, and their edge lists.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <span>
#include <string>

#include "python/src/arguments.h"
#include "python/src/py_ref.h"
#include "src/vector/store/edge_store/edge.h"

namespace ruvonex::python {

struct EdgeQuery {
  std::string id;
  vector::store::edge_store::EdgeDirection direction;
  std::optional<std::string> edge_type;  // absent: every type

  vector::store::edge_store::EdgeTypeFilter type_filter() const {
    return edge_type ? vector::store::edge_store::EdgeTypeFilter(*edge_type) : std::nullopt;
  }
};

// The id argument named id_name, "direction" (default_direction when left
// out; None is refused) and "edge_type" (None: every type).
EdgeQuery edge_query(const Arguments& args, const char* id_name, const char* default_direction);

// A new list of edge dicts.
PyRef edge_list(std::span<const vector::store::edge_store::Edge> edges);

}  // namespace ruvonex::python
