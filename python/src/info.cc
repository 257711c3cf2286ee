// Counting, statistics, properties and the context manager.
#include <mutex>
#include <shared_mutex>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/dict_items.h"
#include "python/src/extract.h"
#include "python/src/filters.h"
#include "python/src/lifecycle.h"

namespace ruvonex::python {

namespace {

// The name is a named array because method_def takes it as a template argument, which a string
// literal cannot be, while an array with static storage can.
constexpr char COUNT[] = "count";
constexpr Parameters<1> COUNT_PARAMETERS{{{"filter"}}};
// Without a filter the store's own length is the answer; with one, the dict becomes a
// MetadataFilter and the store counts the matches. An empty dict still counts as a filter: its
// pointer is not null, so it goes through count_by_filter.
PyRef count(PyObject* self, const Arguments& args) {
  PyObject* filter = args.get_optional("filter", extract_dict).value_or(nullptr);
  DatabaseState& state = database_state(self);
  if (filter == nullptr) {
    std::shared_lock read(state.inner->lock);
    return py_uint(state.inner->store().len());
  }
  // Parsed before the lock is taken, so reading the Python dict, or failing on it, keeps no writer
  // waiting.
  const vector::store::MetadataFilter parsed = filters::parse_filter(filter);
  std::shared_lock read(state.inner->lock);
  return py_uint(state.inner->store().count_by_filter(parsed));
}


// Takes all figures as one StoreInfo under a single shared lock, so they describe the same moment;
// separate locked reads could mix the states before and after an insert.
PyRef info(PyObject* self, const Arguments&) {
  DatabaseState& state = database_state(self);
  vector::store::accessors::StoreInfo info;
  {
    std::shared_lock read(state.inner->lock);
    info = state.inner->store().info();
  }
  // Built after the lock is let go: creating a dict can start a garbage collection that runs
  // Python finalizers, and one that wanted this database's exclusive lock would wait for its own
  // thread.
  PyRef dict = PyRef::check(PyDict_New());
  dict_set(dict.get(), "vector_count", py_uint(info.vector_count));
  dict_set(dict.get(), "deleted_count", py_uint(info.deleted_count));
  dict_set(dict.get(), "dimensions", py_uint(info.dimensions));
  dict_set(dict.get(), "metric", py_str(types::metric_name(info.metric)));
  dict_set(dict.get(), "frozen_segment_count", py_uint(info.frozen_segment_count));
  dict_set(dict.get(), "mutable_segment_vectors", py_uint(info.mutable_segment_vectors));
  dict_set(dict.get(), "vector_bytes", py_uint(info.vector_bytes));
  dict_set(dict.get(), "graph_bytes", py_uint(info.graph_bytes));
  dict_set(dict.get(), "total_memory_bytes", py_uint(info.total_memory_bytes));
  dict_set(dict.get(), "wal_entries", py_uint(info.wal_entries));
  dict_set(dict.get(), "is_persistent", py_bool(info.is_persistent));
  dict_set(dict.get(), "hnsw_m", py_uint(info.hnsw_m));
  dict_set(dict.get(), "hnsw_ef_construction", py_uint(info.hnsw_ef_construction));
  dict_set(dict.get(), "hnsw_ef_search", py_uint(info.hnsw_ef_search));
  dict_set(dict.get(), "quantization", py_bool(info.quantization));
  dict_set(dict.get(), "segment_capacity", py_uint(info.segment_capacity));
  return dict;
}

// Only the live count needs the lock; the dimensions and the path come from the DatabaseState, not
// from the store.
PyRef stats(PyObject* self, const Arguments&) {
  DatabaseState& state = database_state(self);
  std::uint64_t live = 0;
  {
    std::shared_lock read(state.inner->lock);
    live = state.inner->store().len();
  }
  PyRef dict = PyRef::check(PyDict_New());
  dict_set(dict.get(), "dimensions", py_uint(state.dimensions));
  dict_set(dict.get(), "count", py_uint(live));
  dict_set(dict.get(), "path", py_str(state.path));
  return dict;
}

PyRef is_empty(PyObject* self, const Arguments&) {
  DatabaseState& state = database_state(self);
  std::shared_lock read(state.inner->lock);
  return py_bool(state.inner->store().is_empty());
}

// What this returns is what `with db as x` binds to x, so the block works on the same object, not
// on a copy or a second handle.
PyRef enter(PyObject* self, const Arguments&) {
  database_state(self);  // refuses a closed database
  return PyRef::borrow(self);
}

constexpr char EXIT[] = "__exit__";
// exit reads none of these; they are declared because a with statement passes three values, each
// None when the block ended normally.
constexpr Parameters<3> EXIT_PARAMETERS{
    {{"_exc_type", true}, {"_exc_val", true}, {"_exc_tb", true}}};
// Flushes whether or not the block raised; a flush error takes the place of
// the block's exception. A database closed inside the block is left alone.
PyRef exit(PyObject* self, const Arguments&) {
  DatabaseState& state = database_state_even_closed(self);
  if (state.inner->current) flush_database(state);
  // A false result lets Python go on raising the block's exception; a true one would swallow it.
  return PyRef::borrow(Py_False);
}

constexpr char INFO[] = "info";
constexpr char STATS[] = "stats";
constexpr char IS_EMPTY[] = "is_empty";
constexpr char ENTER[] = "__enter__";

PyRef get_ef_search(PyObject* self) {
  DatabaseState& state = database_state(self);
  std::shared_lock read(state.inner->lock);
  return py_uint(state.inner->store().ef_search());
}

// The value is converted before the database is looked up or locked, so one that extract_u64
// refuses raises that error even on a closed database and changes nothing.
void set_ef_search(PyObject* self, PyObject* value) {
  const std::uint64_t ef = extract_u64(value);
  DatabaseState& state = database_state(self);
  // Exclusive, unlike the shared lock in get_ef_search, because this changes a setting that
  // readers under the shared lock may be using.
  std::unique_lock write(state.inner->lock);
  state.inner->store().set_ef_search(static_cast<std::size_t>(ef));
}

// The fields of the object itself stay readable after close(), like a
// closed file's name.
PyRef get_dimensions(PyObject* self) {
  return py_uint(database_state_even_closed(self).dimensions);
}

// The conditional yields a PyRef by value, so the caller gets a reference of its own although
// `function` is bound to the member. An unset function becomes None, since an empty PyRef would
// reach Python as null with no error set.
PyRef get_embedding_fn(PyObject* self) {
  const PyRef& function = database_state_even_closed(self).embedding_fn;
  return function ? function : PyRef::borrow(Py_None);
}

PyRef get_is_multi_vector(PyObject* self) {
  return py_bool(database_state_even_closed(self).is_multi_vector);
}

}  // namespace

// CPython keeps pointers into a method table instead of copying it, so the returned rows must be
// stored for as long as the type using them exists.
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

// A null setter makes a property read-only: assigning to it raises AttributeError. Only ef_search
// can be assigned.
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
