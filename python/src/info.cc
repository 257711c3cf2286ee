// Counting, statistics, properties and the context manager.
#include <mutex>
#include <shared_mutex>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/extract.h"
#include "python/src/filters.h"
#include "python/src/lifecycle.h"

namespace ruvonex::python {

namespace {

PyRef unsigned_object(std::uint64_t value) {
  return PyRef::check(PyLong_FromUnsignedLongLong(value));
}
PyRef bool_object(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

void set_item(PyObject* dict, const char* key, PyRef value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw_python_error();
}

constexpr char COUNT[] = "count";
constexpr Parameters<1> COUNT_PARAMETERS{{{"filter"}}};
PyRef count(PyObject* self, const Arguments& args) {
  PyObject* filter = args.get_optional("filter", extract_dict).value_or(nullptr);
  DatabaseState& state = database_state(self);
  if (filter == nullptr) {
    std::shared_lock read(state.inner->lock);
    return unsigned_object(state.inner->store->len());
  }
  const vector::store::MetadataFilter parsed = filters::parse_filter(filter);
  std::shared_lock read(state.inner->lock);
  return unsigned_object(state.inner->store->count_by_filter(parsed));
}

constexpr Parameters<0> NO_PARAMETERS{};

PyRef info(PyObject* self, const Arguments&) {
  DatabaseState& state = database_state(self);
  vector::store::accessors::StoreInfo info;
  {
    std::shared_lock read(state.inner->lock);
    info = state.inner->store->info();
  }
  PyRef dict = PyRef::check(PyDict_New());
  set_item(dict.get(), "vector_count", unsigned_object(info.vector_count));
  set_item(dict.get(), "deleted_count", unsigned_object(info.deleted_count));
  set_item(dict.get(), "dimensions", unsigned_object(info.dimensions));
  set_item(dict.get(), "metric", py_str(types::metric_name(info.metric)));
  set_item(dict.get(), "frozen_segment_count", unsigned_object(info.frozen_segment_count));
  set_item(dict.get(), "mutable_segment_vectors", unsigned_object(info.mutable_segment_vectors));
  set_item(dict.get(), "vector_bytes", unsigned_object(info.vector_bytes));
  set_item(dict.get(), "graph_bytes", unsigned_object(info.graph_bytes));
  set_item(dict.get(), "total_memory_bytes", unsigned_object(info.total_memory_bytes));
  set_item(dict.get(), "wal_entries", unsigned_object(info.wal_entries));
  set_item(dict.get(), "is_persistent", bool_object(info.is_persistent));
  set_item(dict.get(), "hnsw_m", unsigned_object(info.hnsw_m));
  set_item(dict.get(), "hnsw_ef_construction", unsigned_object(info.hnsw_ef_construction));
  set_item(dict.get(), "hnsw_ef_search", unsigned_object(info.hnsw_ef_search));
  set_item(dict.get(), "quantization", bool_object(info.quantization));
  set_item(dict.get(), "segment_capacity", unsigned_object(info.segment_capacity));
  return dict;
}

PyRef stats(PyObject* self, const Arguments&) {
  DatabaseState& state = database_state(self);
  std::uint64_t live = 0;
  {
    std::shared_lock read(state.inner->lock);
    live = state.inner->store->len();
  }
  PyRef dict = PyRef::check(PyDict_New());
  set_item(dict.get(), "dimensions", unsigned_object(state.dimensions));
  set_item(dict.get(), "count", unsigned_object(live));
  set_item(dict.get(), "path", py_str(state.path));
  return dict;
}

PyRef is_empty(PyObject* self, const Arguments&) {
  DatabaseState& state = database_state(self);
  std::shared_lock read(state.inner->lock);
  return bool_object(state.inner->store->is_empty());
}

PyRef enter(PyObject* self, const Arguments&) { return PyRef::borrow(self); }

constexpr char EXIT[] = "__exit__";
constexpr Parameters<3> EXIT_PARAMETERS{
    {{"_exc_type", true}, {"_exc_val", true}, {"_exc_tb", true}}};
// Flushes whether or not the block raised; a flush error takes the place of
// the block's exception.
PyRef exit(PyObject* self, const Arguments&) {
  flush_database(database_state(self));
  return PyRef::borrow(Py_False);
}

constexpr char INFO[] = "info";
constexpr char STATS[] = "stats";
constexpr char IS_EMPTY[] = "is_empty";
constexpr char ENTER[] = "__enter__";

PyRef get_ef_search(PyObject* self) {
  DatabaseState& state = database_state(self);
  std::shared_lock read(state.inner->lock);
  return unsigned_object(state.inner->store->ef_search());
}

void set_ef_search(PyObject* self, PyObject* value) {
  const std::uint64_t ef = extract_u64(value);
  DatabaseState& state = database_state(self);
  std::unique_lock write(state.inner->lock);
  state.inner->store->set_ef_search(static_cast<std::size_t>(ef));
}

PyRef get_dimensions(PyObject* self) { return unsigned_object(database_state(self).dimensions); }

PyRef get_embedding_fn(PyObject* self) {
  const PyRef& function = database_state(self).embedding_fn;
  return function ? function : PyRef::borrow(Py_None);
}

PyRef get_is_multi_vector(PyObject* self) {
  return bool_object(database_state(self).is_multi_vector);
}

}  // namespace

std::vector<PyMethodDef> info_methods() {
  return {
      method_def<COUNT, COUNT_PARAMETERS, count>(RUVONEX_DOC(
          "count($self, filter=None)",
          "Number of live records, or of those whose metadata matches the filter dict.")),
      method_def<INFO, NO_PARAMETERS, info>(RUVONEX_DOC(
          "info($self)",
          "Statistics of the store: counts, dimension, metric, segments, memory, log\n"
          "length and HNSW parameters.")),
      method_def<STATS, NO_PARAMETERS, stats>(
          RUVONEX_DOC("stats($self)", "A dict with \"dimensions\", \"count\" and \"path\".")),
      method_def<IS_EMPTY, NO_PARAMETERS, is_empty>(
          RUVONEX_DOC("is_empty($self)", "True when the database holds no live record.")),
      method_def<ENTER, NO_PARAMETERS, enter>(
          RUVONEX_DOC("__enter__($self)", "Return the database itself.")),
      method_def<EXIT, EXIT_PARAMETERS, exit>(RUVONEX_DOC(
          "__exit__($self, _exc_type, _exc_val, _exc_tb)",
          "Flush the database; an exception of the block propagates unchanged.")),
  };
}

std::vector<PyGetSetDef> info_properties() {
  return {
      {"ef_search", property_getter<get_ef_search>, property_setter<set_ef_search>,
       "Default search width of searches that give no ef (read and write).", nullptr},
      {"dimensions", property_getter<get_dimensions>, nullptr, "The vector dimension.", nullptr},
      {"embedding_fn", property_getter<get_embedding_fn>, nullptr,
       "The embedding function given to open(), or None.", nullptr},
      {"is_multi_vector", property_getter<get_is_multi_vector>, nullptr,
       "True for a multi-vector database.", nullptr},
  };
}

}  // namespace ruvonex::python
