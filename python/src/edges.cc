#include "python/src/edges.h"

#include <string>

#include "python/src/conversions.h"
#include "python/src/errors.h"

namespace ruvonex::python::edges {

namespace {

using vector::store::edge_store::EdgeDirection;

void set_item(PyObject* dict, const char* key, const PyRef& value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw_python_error();
}

}  // namespace

EdgeDirection parse_direction(std::string_view direction) {
  if (direction == "outgoing") return EdgeDirection::Outgoing;
  if (direction == "incoming") return EdgeDirection::Incoming;
  if (direction == "both") return EdgeDirection::Both;
  throw_value_error("Invalid direction '" + std::string(direction) +
                    "'. Expected 'outgoing', 'incoming', or 'both'.");
}

PyRef edge_to_dict(const vector::store::edge_store::Edge& edge) {
  PyRef dict = PyRef::check(PyDict_New());
  set_item(dict.get(), "from_id", py_str(edge.from_id));
  set_item(dict.get(), "to_id", py_str(edge.to_id));
  set_item(dict.get(), "edge_type", py_str(edge.edge_type));
  set_item(dict.get(), "weight", PyRef::check(PyFloat_FromDouble(edge.weight)));
  set_item(dict.get(), "metadata",
           edge.metadata ? conversions::json_to_pyobject(*edge.metadata) : PyRef::borrow(Py_None));
  return dict;
}

}  // namespace ruvonex::python::edges
