#include "python/src/conversions.h"

namespace ruvonex::python::conversions {

namespace {

void set_item(PyObject* dict, const char* key, PyRef value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw_python_error();
}

}  // namespace

double distance_to_score(types::Metric metric, double distance) {
  switch (metric) {
    case types::Metric::L2:
      return 1.0 / (1.0 + distance);
    case types::Metric::Cosine:
      return 1.0 - distance;
    case types::Metric::InnerProduct:
      return -distance;
  }
  throw std::logic_error("unknown metric");
}

PyRef result_to_dict(std::string_view id, float distance, const types::JsonValue& metadata,
                     types::Metric metric) {
  const double widened = distance;
  PyRef dict = PyRef::check(PyDict_New());
  set_item(dict.get(), "id", py_str(id));
  set_item(dict.get(), "distance", PyRef::check(PyFloat_FromDouble(widened)));
  set_item(dict.get(), "score",
           PyRef::check(PyFloat_FromDouble(distance_to_score(metric, widened))));
  set_item(dict.get(), "metadata", json_to_pyobject(metadata));
  return dict;
}

}  // namespace ruvonex::python::conversions
