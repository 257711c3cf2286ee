// Reading, updating and deleting records by id.
#include "python/src/records.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/dict_items.h"
#include "python/src/extract.h"
#include "python/src/filters.h"
#include "python/src/gil.h"

namespace ruvonex::python {

// Builds the list at full length and fills each slot once. If a float cannot be created, the
// exception drops the half-filled list, whose empty slots are null and harmless to free.
PyRef float_list(std::span<const float> values) {
  PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, so release() must give it up; with get() the
    // object would be dropped twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    PyRef::check(PyFloat_FromDouble(values[i])).release());
  }
  return list;
}

PyRef string_list(std::span<const std::string> values) {
  PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_str(values[i]).release());
  }
  return list;
}

namespace {
constinit DictKey VECTOR_KEY{"vector"};
}  // namespace

// Makes the one shape that get and get_batch return for a record. The vector becomes a new list of
// Python floats, so a caller who changes it does not touch the store.
PyRef record_dict(std::string_view id, std::span<const float> vector,
                  const types::JsonValue& metadata) {
  PyRef dict = PyRef::check(PyDict_New());
  dict_set(dict.get(), ID_KEY, py_str(id));
  dict_set(dict.get(), VECTOR_KEY, float_list(vector));
  dict_set(dict.get(), METADATA_KEY, conversions::json_to_pyobject(metadata));
  return dict;
}

namespace {

using types::JsonValue;
using vector::store::TextUpdateRefusal;
using vector::store::VectorStore;

// Call this with the state's lock held, shared for reading and exclusive for changes, and keep the
// lock for as long as the reference is used.
VectorStore& store_of(DatabaseState& state) { return state.inner->store(); }

// A string literal cannot be a template argument, so each method's name is a named array that
// record_methods passes to method_def beside its parameter table.
constexpr char GET[] = "get";
constexpr Parameters<1> GET_PARAMETERS{{{"id", true}}};
PyRef get(PyObject* self, const Arguments& args) {
  const std::string id = args.get("id", extract_string);
  DatabaseState& state = database_state(self);
  // Declared outside the locked block so the record outlives the lock: the read lock ends before
  // the Python dict is built.
  std::optional<std::pair<std::vector<float>, JsonValue>> found;
  {
    std::shared_lock read(state.inner->lock);
    found = store_of(state).get(id);
  }
  if (!found) return PyRef::borrow(Py_None);
  return record_dict(id, found->first, found->second);
}

constexpr char GET_BATCH[] = "get_batch";
constexpr Parameters<1> GET_BATCH_PARAMETERS{{{"ids", true}}};
PyRef get_batch(PyObject* self, const Arguments& args) {
  const std::vector<std::string> ids = args.get("ids", extract_string_list);
  DatabaseState& state = database_state(self);
  // The lambda runs without the interpreter lock and may touch only C++ data: the ids were
  // converted to std::string beforehand, and the dicts are built after it returns. The read lock
  // ends inside the lambda, so it is not held while the interpreter lock is taken back.
  const auto found = without_gil([&] {
    std::shared_lock read(state.inner->lock);
    return store_of(state).get_batch(ids);
  });
  PyRef list = PyRef::check(PyList_New(0));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyRef entry = found[i] ? record_dict(ids[i], found[i]->first, found[i]->second)
                           : PyRef::borrow(Py_None);
    if (PyList_Append(list.get(), entry.get()) < 0) throw_python_error();
  }
  return list;
}

constexpr char EXISTS[] = "exists";
PyRef exists(PyObject* self, const Arguments& args) {
  const std::string id = args.get("id", extract_string);
  DatabaseState& state = database_state(self);
  std::shared_lock read(state.inner->lock);
  return py_bool(store_of(state).contains(id));
}

constexpr char UPDATE[] = "update";
constexpr Parameters<4> UPDATE_PARAMETERS{
    {{"id", true}, {"vector"}, {"metadata"}, {"text"}}};
PyRef update(PyObject* self, const Arguments& args) {
  const std::string id = args.get("id", extract_string);
  std::optional<std::vector<float>> vector = args.get_optional("vector", extract_float_list);
  PyObject* metadata = args.get_optional("metadata", extract_dict).value_or(nullptr);
  const std::optional<std::string> text = args.get_optional("text", extract_string);
  // Tests what was given, not whether it holds anything: an empty dict or an empty text is enough
  // to pass.
  if (!vector && metadata == nullptr && !text) {
    throw_value_error("update() requires at least one of vector, metadata, or text");
  }
  // Converted before the lock is taken, so unsupported metadata raises without blocking others or
  // changing the store.
  std::optional<JsonValue> converted;
  if (metadata != nullptr) converted = conversions::pyobject_to_json(metadata);
  DatabaseState& state = database_state(self);
  std::unique_lock write(state.inner->lock);
  VectorStore& store = store_of(state);
  // Without text, a failure of the store leaves here as it is; only the text path sorts refusals
  // into RuntimeError for a missing record and ValueError for the rest.
  if (!text) {
    store.update(id, std::move(vector), std::move(converted));
    return PyRef::borrow(Py_None);
  }
  try {
    store.update_with_text(id, std::move(vector), std::move(converted), *text);
  } catch (const TextUpdateRefusal& refusal) {
    // Raised as their own kinds, whatever their messages would map to.
    throw_error(refusal.reason() == TextUpdateRefusal::Reason::NoRecord ? PyExc_RuntimeError : PyExc_ValueError,
                refusal.what());
  }
  return PyRef::borrow(Py_None);
}

constexpr char DELETE[] = "delete";
constexpr Parameters<1> DELETE_PARAMETERS{{{"ids", true}}};
PyRef delete_records(PyObject* self, const Arguments& args) {
  PyObject* given = args.object("ids");
  // A str is itself a sequence, so it is handled first: 'abc' deletes the id abc, not a, b and c.
  const std::vector<std::string> ids = is_string(given)
                                           ? std::vector<std::string>{extract_string(given)}
                                           : args.get("ids", extract_string_list);
  DatabaseState& state = database_state(self);
  std::unique_lock write(state.inner->lock);
  return py_uint(store_of(state).delete_batch(ids));
}

constexpr char DELETE_BY_FILTER[] = "delete_by_filter";
constexpr Parameters<1> FILTER_PARAMETERS{{{"filter", true}}};
PyRef delete_by_filter(PyObject* self, const Arguments& args) {
  PyObject* filter = args.get("filter", extract_dict);
  // The filter is parsed ahead of the write lock, so a malformed one raises before a record is
  // deleted.
  const vector::store::MetadataFilter parsed = filters::parse_filter(filter);
  DatabaseState& state = database_state(self);
  std::unique_lock write(state.inner->lock);
  return py_uint(store_of(state).delete_by_filter(parsed));
}

}  // namespace

// Each entry ties a name, a parameter table and a function together; exists takes get's table,
// since both accept one required id. The signature text is written by hand and has to change along
// with the table.
std::vector<PyMethodDef> record_methods() {
  return {
      method_def<GET, GET_PARAMETERS, get>(RUVONEX_DOC(
          "get($self, id)",
          "Get a record by id: a dict with \"id\", \"vector\" and \"metadata\", or None.")),
      method_def<GET_BATCH, GET_BATCH_PARAMETERS, get_batch>(RUVONEX_DOC(
          "get_batch($self, ids)",
          "Get many records by id: one record dict or None per id, in input order.")),
      method_def<EXISTS, GET_PARAMETERS, exists>(
          RUVONEX_DOC("exists($self, id)", "True when a live record has this id.")),
      method_def<UPDATE, UPDATE_PARAMETERS, update>(RUVONEX_DOC(
          "update($self, id, vector=None, metadata=None, text=None)",
          "Update a record's vector, metadata and/or text.\n\n"
          "Only metadata: the record keeps its vector. Only a vector: it keeps its\n"
          "metadata. text: stored in the metadata under \"text\" and, when the\n"
          "database has a full-text index, indexed in place of the record's old\n"
          "text. Raises ValueError (RuntimeError with text) when the id has no record.")),
      method_def<DELETE, DELETE_PARAMETERS, delete_records>(RUVONEX_DOC(
          "delete($self, ids)",
          "Delete one id (a str) or many (a list); returns how many records were deleted.")),
      method_def<DELETE_BY_FILTER, FILTER_PARAMETERS, delete_by_filter>(RUVONEX_DOC(
          "delete_by_filter($self, filter)",
          "Delete every record whose metadata matches the filter dict; returns the count.")),
  };
}

}  // namespace ruvonex::python
