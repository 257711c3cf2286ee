/*
 * Gathers the id, direction and edge type arguments into one C++ query, so that callers need no
 * Python objects while they read the store, and turns the edges found into dicts.
 */
#include "python/src/edge_arguments.h"

#include "python/src/edges.h"
#include "python/src/errors.h"
#include "python/src/extract.h"

namespace ruvonex::python {

EdgeQuery edge_query(const Arguments& args, const char* id_name, const char* default_direction) {
  EdgeQuery query;
  query.id = args.get(id_name, extract_string);
  const std::string direction =
      args.get_or("direction", extract_string, std::string(default_direction));
  query.edge_type = args.get_optional("edge_type", extract_string);
  // Parsed after edge_type was converted, so an edge_type of the wrong type is reported before an
  // unknown direction.
  query.direction = edges::parse_direction(direction);
  return query;
}

PyRef edge_list(std::span<const vector::store::edge_store::Edge> edges) {
  PyRef list = PyRef::check(PyList_New(0));
  for (const auto& edge : edges) {
    PyRef dict = edges::edge_to_dict(edge);
    // PyList_Append takes its own reference; `dict` releases its own at the end of each round.
    if (PyList_Append(list.get(), dict.get()) < 0) throw_python_error();
  }
  return list;
}

}  // namespace ruvonex::python
