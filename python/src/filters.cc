#include "python/src/filters.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/src/conversions.h"
#include "python/src/dict_items.h"
#include "python/src/extract.h"

namespace ruvonex::python::filters {

namespace {

using vector::store::MetadataFilter;

std::vector<MetadataFilter> parse_list(PyObject* list, const char* name, std::size_t depth);
MetadataFilter parse(PyObject* dict, std::size_t depth);

// The condition of one operator and its operand on the field.
MetadataFilter parse_operator(const std::string& field, PyObject* key, PyObject* operand) {
  if (!is_string(key)) throw_type_error("filter operators must be str, not " + type_name(key));
  const std::string_view op = extract_string_view(key);
  const auto number = [&] {
    try {
      return extract_double(operand);
    } catch (const PythonError&) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw;
      PyErr_Clear();
      throw_type_error("'" + std::string(op) + "' operand must be a number, not " +
                       type_name(operand));
    }
  };
  if (op == "$eq") return MetadataFilter::Eq{field, conversions::pyobject_to_json(operand)};
  if (op == "$ne") return MetadataFilter::Ne{field, conversions::pyobject_to_json(operand)};
  if (op == "$gt") return MetadataFilter::Gt{field, number()};
  if (op == "$gte") return MetadataFilter::Gte{field, number()};
  if (op == "$lt") return MetadataFilter::Lt{field, number()};
  if (op == "$lte") return MetadataFilter::Lte{field, number()};
  if (op == "$in") {
    if (!PyList_Check(operand)) {
      throw_type_error("'$in' operand must be a list, not " + type_name(operand));
    }
    std::vector<types::JsonValue> values;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(operand); ++i) {
      const PyRef element = PyRef::borrow(PyList_GET_ITEM(operand, i));
      values.push_back(conversions::pyobject_to_json(element.get()));
    }
    return MetadataFilter::In{field, std::move(values)};
  }
  if (op == "$contains") {
    if (!is_string(operand)) {
      throw_type_error("'$contains' operand must be a str, not " + type_name(operand));
    }
    return MetadataFilter::Contains{field, extract_string(operand)};
  }
  throw_value_error("Unknown filter operator: " + std::string(op));
}

// One condition per operator of an operator dict, appended to `conditions`.
void parse_operators(const std::string& field, PyObject* operators,
                     std::vector<MetadataFilter>& conditions) {
  for_each_dict_item(operators, [&](PyObject* key, PyObject* operand) {
    conditions.push_back(parse_operator(field, key, operand));
  });
}

// The key and value of a dict of one item, held.
std::pair<PyRef, PyRef> only_item(PyObject* dict) {
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  PyDict_Next(dict, &position, &key, &value);
  return {PyRef::borrow(key), PyRef::borrow(value)};
}

// The condition of a field name and its value in a filter dict, when it is
// one condition: the value is not an operator dict, or one with a single
// operator. Nothing otherwise.
std::optional<MetadataFilter> parse_single_condition(PyObject* key, PyObject* value) {
  if (!is_string(key)) throw_type_error("filter field names must be str, not " + type_name(key));
  if (!PyDict_Check(value)) {
    return MetadataFilter::Eq{extract_string(key), conversions::pyobject_to_json(value)};
  }
  if (PyDict_GET_SIZE(value) != 1) return std::nullopt;
  const auto [op, operand] = only_item(value);
  return parse_operator(extract_string(key), op.get(), operand.get());
}

// Every filter dict is asked for these: kept str keys spare making and
// hashing three strs per parse.
constinit DictKey AND_KEY{"$and"};
constinit DictKey OR_KEY{"$or"};
constinit DictKey NOT_KEY{"$not"};

MetadataFilter parse(PyObject* dict, std::size_t depth) {
  if (depth >= types::MAX_JSON_DEPTH) {
    throw_value_error("Filter nested deeper than " + std::to_string(types::MAX_JSON_DEPTH) +
                      " levels");
  }
  if (PyRef sub = dict_get(dict, AND_KEY)) {
    return MetadataFilter::And{parse_list(sub.get(), "$and", depth)};
  }
  if (PyRef sub = dict_get(dict, OR_KEY)) {
    return MetadataFilter::Or{parse_list(sub.get(), "$or", depth)};
  }
  if (PyRef sub = dict_get(dict, NOT_KEY)) {
    if (!PyDict_Check(sub.get())) throw_value_error("$not must be a filter dict");
    return MetadataFilter::Not(parse(sub.get(), depth + 1));
  }

  // The common filter of one field and at most one operator is made without
  // gathering its conditions in a list first.
  if (PyDict_GET_SIZE(dict) == 1) {
    const auto [key, value] = only_item(dict);
    if (std::optional<MetadataFilter> single = parse_single_condition(key.get(), value.get())) {
      return std::move(*single);
    }
  }

  std::vector<MetadataFilter> conditions;
  for_each_dict_item(dict, [&](PyObject* key, PyObject* value) {
    if (!is_string(key)) throw_type_error("filter field names must be str, not " + type_name(key));
    std::string field = extract_string(key);
    if (PyDict_Check(value)) {
      parse_operators(field, value, conditions);
    } else {
      conditions.emplace_back(
          MetadataFilter::Eq{std::move(field), conversions::pyobject_to_json(value)});
    }
  });
  if (conditions.size() == 1) return std::move(conditions.front());
  return MetadataFilter::And{std::move(conditions)};
}

std::vector<MetadataFilter> parse_list(PyObject* list, const char* name, std::size_t depth) {
  if (!PyList_Check(list)) throw_value_error(std::string(name) + " must be an array of filters");
  std::vector<MetadataFilter> filters;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    const PyRef element = PyRef::borrow(PyList_GET_ITEM(list, i));
    if (!PyDict_Check(element.get())) {
      throw_value_error(std::string("Each ") + name + " element must be a dict");
    }
    filters.push_back(parse(element.get(), depth + 1));
  }
  return filters;
}

}  // namespace

MetadataFilter parse_filter(PyObject* filter) { return parse(filter, 0); }

}  // namespace ruvonex::python::filters
