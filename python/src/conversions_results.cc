#include "python/src/conversions.h"
#include "python/src/dict_items.h"

namespace ruvonex::python::conversions {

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

namespace {
constinit DictKey ID_KEY{"id"};
constinit DictKey DISTANCE_KEY{"distance"};
constinit DictKey SCORE_KEY{"score"};
constinit DictKey METADATA_KEY{"metadata"};
}  // namespace

PyRef result_to_dict(std::string_view id, float distance, const types::JsonValue& metadata,
                     types::Metric metric) {
  const double widened = distance;
  PyRef dict = PyRef::check(PyDict_New());
  dict_set(dict.get(), ID_KEY, py_str(id));
  dict_set(dict.get(), DISTANCE_KEY, PyRef::check(PyFloat_FromDouble(widened)));
  dict_set(dict.get(), SCORE_KEY,
           PyRef::check(PyFloat_FromDouble(distance_to_score(metric, widened))));
  dict_set(dict.get(), METADATA_KEY, json_to_pyobject(metadata));
  return dict;
}

}  // namespace ruvonex::python::conversions
