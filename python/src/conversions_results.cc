#include <utility>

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
constinit DictKey DISTANCE_KEY{"distance"};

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

HitDicts::HitDicts(types::Metric metric)
    : metric_(metric),
      template_(hit_template()),
      id_key_(ID_KEY.get()),
      distance_key_(DISTANCE_KEY.get()),
      score_key_(SCORE_KEY.get()),
      metadata_key_(METADATA_KEY.get()) {}

PyRef HitDicts::make(std::string_view id, float distance, const types::JsonValue& metadata) const {
  const double widened = distance;
  PyRef id_object = py_str(id);
  PyRef distance_object = PyRef::check(PyFloat_FromDouble(widened));
  PyRef score_object = PyRef::check(PyFloat_FromDouble(distance_to_score(metric_, widened)));
  // Most hits carry no metadata: their empty dict is made directly.
  PyRef metadata_object =
      metadata.is_empty_object() ? PyRef::check(PyDict_New()) : json_to_pyobject(metadata);
  PyRef dict = PyRef::check(PyDict_Copy(template_));
  // The metadata is set first: a container value has the collector track
  // the dict, and the values set after it then skip the dict's test of
  // whether they need tracking. Each replaces None in place, so the keys
  // keep the template's order.
  for (const auto& [key, value] : {std::pair{metadata_key_, &metadata_object},
                                   std::pair{id_key_, &id_object},
                                   std::pair{distance_key_, &distance_object},
                                   std::pair{score_key_, &score_object}}) {
    if (PyDict_SetItem(dict.get(), key, value->get()) < 0) throw_python_error();
  }
  return dict;
}

PyRef result_to_dict(std::string_view id, float distance, const types::JsonValue& metadata,
                     types::Metric metric) {
  return HitDicts(metric).make(id, distance, metadata);
}

}  // namespace ruvonex::python::conversions
