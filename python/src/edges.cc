/*
 * Turns Python's direction words into the edge store's enum and stored edges into Python dicts. An
 * unknown word or a failed C API call leaves as PythonError with the Python error already set.
 */
#include "python/src/edges.h"

#include <string>

#include "python/src/conversions.h"
#include "python/src/dict_items.h"
#include "python/src/errors.h"

namespace ruvonex::python::edges {

using vector::store::edge_store::EdgeDirection;

// The comparison is case-sensitive and trims nothing, so "Both" raises a ValueError that quotes
// it.
EdgeDirection parse_direction(std::string_view direction) {
  if (direction == "outgoing") return EdgeDirection::Outgoing;
  if (direction == "incoming") return EdgeDirection::Incoming;
  if (direction == "both") return EdgeDirection::Both;
  throw_value_error("Invalid direction '" + std::string(direction) +
                    "'. Expected 'outgoing', 'incoming', or 'both'.");
}

PyRef edge_to_dict(const vector::store::edge_store::Edge& edge) {
  PyRef dict = PyRef::check(PyDict_New());
  dict_set(dict.get(), "from_id", py_str(edge.from_id));
  dict_set(dict.get(), "to_id", py_str(edge.to_id));
  dict_set(dict.get(), "edge_type", py_str(edge.edge_type));
  dict_set(dict.get(), "weight", PyRef::check(PyFloat_FromDouble(edge.weight)));
  // The optional is dereferenced only when it holds a value; the key is set either way, so reading
  // it never raises KeyError.
  dict_set(dict.get(), "metadata",
           edge.metadata ? conversions::json_to_pyobject(*edge.metadata) : PyRef::borrow(Py_None));
  return dict;
}

}  // namespace ruvonex::python::edges
