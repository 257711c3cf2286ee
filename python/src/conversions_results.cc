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

// A dict of the four keys in their order, each holding None. A copy of it
// has its key table laid out in one step, and setting the four values then
// replaces them in place: about a fifth cheaper than four insertions into a
// new dict, for the same dict. Made on first use and kept for the life of
// the process; the interpreter lock guards it, as it guards the keys.
PyObject* hit_template() {
  static PyObject* made = nullptr;
  if (made == nullptr) {
    PyRef dict = PyRef::check(PyDict_New());
    for (DictKey* key : {&ID_KEY, &DISTANCE_KEY, &SCORE_KEY, &METADATA_KEY}) {
      dict_set(dict.get(), *key, PyRef::borrow(Py_None));
    }
    made = dict.release();
  }
  return made;
}
}  // namespace

PyRef result_to_dict(std::string_view id, float distance, const types::JsonValue& metadata,
                     types::Metric metric) {
  const double widened = distance;
  PyRef dict = PyRef::check(PyDict_Copy(hit_template()));
  dict_set(dict.get(), ID_KEY, py_str(id));
  dict_set(dict.get(), DISTANCE_KEY, PyRef::check(PyFloat_FromDouble(widened)));
  dict_set(dict.get(), SCORE_KEY,
           PyRef::check(PyFloat_FromDouble(distance_to_score(metric, widened))));
  dict_set(dict.get(), METADATA_KEY, json_to_pyobject(metadata));
  return dict;
}

}  // namespace ruvonex::python::conversions
