#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "python/src/conversions.h"
#include "python/src/dict_items.h"
#include "python/src/extract.h"

namespace ruvonex::python::conversions {

namespace {

using types::JsonValue;

void check_depth(std::size_t depth) {
  if (depth >= types::MAX_JSON_DEPTH) {
    throw_value_error("Metadata nested deeper than " + std::to_string(types::MAX_JSON_DEPTH) +
                      " levels");
  }
}

bool has_float_conversion(PyObject* object) {
  const PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
  return PyFloat_Check(object) || PyIndex_Check(object) ||
         (number != nullptr && number->nb_float != nullptr);
}

// Steps 4 and 5 of the conversion: an integer when the value has an index
// that fits a signed 64-bit integer, else a double when it has a float
// conversion. Nothing when neither applies; the failed attempts leave no
// error set.
std::optional<JsonValue> number_to_json(PyObject* object) {
  if (PyIndex_Check(object)) {
    PyRef index = PyRef::steal(PyNumber_Index(object));
    if (index) {
      int overflow = 0;
      const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (overflow == 0 && !(value == -1 && PyErr_Occurred())) return JsonValue(value);
    }
    PyErr_Clear();
  }
  if (has_float_conversion(object)) {
    const double value = PyFloat_AsDouble(object);
    if (!(value == -1.0 && PyErr_Occurred())) return JsonValue(value);
    PyErr_Clear();
  }
  return std::nullopt;
}

JsonValue to_json(PyObject* object, std::size_t depth) {
  if (object == Py_None) return JsonValue();
  if (PyBool_Check(object)) return JsonValue(object == Py_True);
  if (is_string(object)) return JsonValue(extract_string_view(object));
  if (auto number = number_to_json(object)) return std::move(*number);
  if (PyDict_Check(object)) {
    check_depth(depth);
    JsonValue::Object members;
    for_each_dict_item(object, [&](PyObject* key, PyObject* value) {
      if (!is_string(key)) {
        throw_type_error("metadata keys must be str, not " + type_name(key));
      }
      members.insert_or_assign(extract_string(key), to_json(value, depth + 1));
    });
    return JsonValue(std::move(members));
  }
  if (PyList_Check(object)) {
    check_depth(depth);
    JsonValue::Array elements;
    // The bound is read at every step: a list that shrinks while its
    // elements are converted ends early instead of being read past its end.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
      const PyRef element = PyRef::borrow(PyList_GET_ITEM(object, i));
      elements.push_back(to_json(element.get(), depth + 1));
    }
    return JsonValue(std::move(elements));
  }
  throw_value_error("Unsupported type '" + type_name(object) +
                    "' for metadata. Supported: str, int, float, bool, None, list, dict");
}

// The member names of stored metadata repeat from one record to the next
// ("bucket", "title"): the str made for a name is kept, interned and with
// its hash cached, so that turning a hit's metadata into a dict neither
// decodes nor hashes its names again. A small table replaced entry by entry,
// so odd names cost one str each as before and hold little. Used with the
// interpreter lock held, which guards it.
class MemberNames {
 public:
  PyRef get(std::string_view name) {
    if (name.empty() || name.size() > MAX_LENGTH) return py_str(name);
    Entry& entry = entries_[place(name)];
    if (entry.object == nullptr || entry.text != name) {
      PyObject* object = py_str(name).release();
      PyUnicode_InternInPlace(&object);
      if (PyObject_Hash(object) == -1) {
        Py_DECREF(object);
        throw_python_error();
      }
      Py_XDECREF(entry.object);
      entry.object = object;
      entry.text.assign(name);
    }
    return PyRef::borrow(entry.object);
  }

 private:
  static constexpr std::size_t SIZE = 64;
  static constexpr std::size_t MAX_LENGTH = 40;
  struct Entry {
    std::string text;
    PyObject* object = nullptr;  // a str of text; the table holds a reference
  };
  static std::size_t place(std::string_view name) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(name[i]); };
    return (name.size() * 131 + byte(0) * 31 + byte(name.size() - 1) * 7 + byte(name.size() / 2)) % SIZE;
  }

  std::array<Entry, SIZE> entries_;
};

MemberNames& member_names() {
  // Never destroyed: the interpreter may be gone when statics are.
  static MemberNames* names = new MemberNames;
  return *names;
}

PyRef to_python(const JsonValue& value, std::size_t depth) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      return PyRef::borrow(Py_None);
    case JsonValue::Kind::Bool:
      return PyRef::borrow(value.as_bool() ? Py_True : Py_False);
    case JsonValue::Kind::Integer:
      return PyRef::check(PyLong_FromLongLong(value.as_integer()));
    case JsonValue::Kind::Double:
      return PyRef::check(PyFloat_FromDouble(value.as_double()));
    case JsonValue::Kind::String:
      return py_str(value.as_string());
    case JsonValue::Kind::Array: {
      check_depth(depth);
      const JsonValue::Array& elements = value.as_array();
      PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(elements.size())));
      for (std::size_t i = 0; i < elements.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                        to_python(elements[i], depth + 1).release());
      }
      return list;
    }
    case JsonValue::Kind::Object: {
      check_depth(depth);
      PyRef dict = PyRef::check(PyDict_New());
      for (const auto& [key, member] : value.as_object()) {
        PyRef name = member_names().get(key);
        PyRef converted = to_python(member, depth + 1);
        if (PyDict_SetItem(dict.get(), name.get(), converted.get()) < 0) throw_python_error();
      }
      return dict;
    }
  }
  throw std::logic_error("JSON value of unknown kind");
}

}  // namespace

JsonValue pyobject_to_json(PyObject* object) { return to_json(object, 0); }

PyRef json_to_pyobject(const JsonValue& value) { return to_python(value, 0); }

}  // namespace ruvonex::python::conversions
