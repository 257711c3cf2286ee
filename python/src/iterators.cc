/*
 * Walks a database's records lazily from a saved list of ids, and answers len(), truth tests, `in`
 * and items() directly from the store. new_iterator fills an IteratorState under the shared lock;
 * next_live then steps through it, and the two tp_iternext functions supply only the lookup and
 * the value to build. Both iterator types are static objects made on first use and share every
 * slot but tp_iternext.
 */
#include "python/src/iterators.h"

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "python/src/binding.h"
#include "python/src/database.h"
#include "python/src/extract.h"
#include "python/src/gil.h"
#include "python/src/records.h"
#include "python/src/type_object.h"

namespace ruvonex::python {

namespace {

struct IteratorState {
  std::vector<std::string> ids;
  // A share in the ownership, so the iterator can go on after the Python database object is freed;
  // it holds no reference to that object.
  std::shared_ptr<DatabaseLock> inner;
  std::size_t index = 0;  // the next id to look at; only grows
};

// tp_alloc gives zeroed memory and runs no C++ constructors, so the vector and shared_ptr live in
// a separate allocation behind a plain pointer.
struct IteratorObject {
  PyObject_HEAD
  IteratorState* state;  // owned
};

IteratorState& iterator_state(PyObject* self) {
  return *reinterpret_cast<IteratorObject*>(self)->state;
}

// The state goes first, because the pointer to it lies in the memory that tp_free releases.
void iterator_dealloc(PyObject* self) {
  delete reinterpret_cast<IteratorObject*>(self)->state;
  Py_TYPE(self)->tp_free(self);
}

// A second loop over the same iterator carries on from the current index instead of starting
// again.
PyObject* iterator_self(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// An instance made this way would have a null state, which iterator_state dereferences unchecked.
PyObject* new_iterator_refused(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "iterators are created by VectorDatabase.ids() and iter()");
  return nullptr;
}

// The next live id's value, or null (no error set) when the ids are
// exhausted: look_up(store, id) reads what the value needs under the shared
// lock (nothing for an id without a live record), and make(id, found) makes
// the value once the lock is let go, so that no Python code the new objects
// may set off (a collection running finalizers) runs while it is held.
template <typename LookUp, typename Make>
PyObject* next_live(PyObject* self, LookUp look_up, Make make) noexcept {
  return guarded([&]() -> PyObject* {
    IteratorState& state = iterator_state(self);
    // With ids a, b, c and b deleted, the first call returns a (index 1), the second passes over b
    // and returns c (index 3), and the third ends the iteration.
    while (state.index < state.ids.size()) {
      // Counted before the lookup, so an id whose conversion fails is
      // consumed too.
      const std::string& id = state.ids[state.index++];
      // Taken anew for each id, so writers can get in between steps. What look_up returns must not
      // point into the store, as make uses it after the unlock.
      std::shared_lock read(state.inner->lock);
      auto found = look_up(state.inner->store(), id);
      read.unlock();
      if (found) return make(id, *found).release();
    }
    return nullptr;
  });
}

PyObject* id_iterator_next(PyObject* self) {
  return next_live(
      self,
      [](const vector::store::VectorStore& store, const std::string& id) {
        // Reduces the record to a bare yes, so nothing of it is carried past the lock; next_live
        // tests only whether the optional is filled.
        return store.records().get(id) ? std::optional<bool>(true) : std::nullopt;
      },
      [](const std::string& id, bool) { return py_str(id); });
}

PyObject* item_iterator_next(PyObject* self) {
  return next_live(
      self, [](const vector::store::VectorStore& store, const std::string& id) { return store.get(id); },
      [](const std::string& id, const auto& record) { return record_dict(id, record.first, record.second); });
}

// No garbage collector flag is set: the state holds no Python references, so an iterator cannot be
// part of a cycle. Without the base type flag, Python code cannot subclass it.
PyTypeObject make_iterator_type(const char* name, const char* doc, iternextfunc next) {
  PyTypeObject type = blank_type(name, sizeof(IteratorObject));
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_doc = doc;
  type.tp_dealloc = iterator_dealloc;
  type.tp_new = new_iterator_refused;
  type.tp_iter = iterator_self;
  type.tp_iternext = next;
  return type;
}

PyTypeObject* ready(PyTypeObject* type) {
  if (PyType_Ready(type) < 0) throw_python_error();
  return type;
}

PyRef new_iterator(PyTypeObject* type, PyObject* database) {
  const std::shared_ptr<DatabaseLock>& inner = database_state(database).inner;
  // Filled before the object is allocated: if copying the ids throws, the unique_ptr frees it, and
  // nothing can fail between the allocation and the handover of the pointer.
  auto state = std::make_unique<IteratorState>();
  {
    std::shared_lock read(inner->lock);
    state->ids = inner->store().ids();
  }
  state->inner = inner;
  PyRef object = PyRef::check(type->tp_alloc(type, 0));
  reinterpret_cast<IteratorObject*>(object.get())->state = state.release();
  return object;
}


constexpr char IDS[] = "ids";
PyRef ids(PyObject* self, const Arguments&) { return new_iterator(id_iterator_type(), self); }

constexpr char ITEMS[] = "items";
PyRef items(PyObject* self, const Arguments&) {
  DatabaseLock& inner = *database_state(self).inner;
  // Copies every record in one go without the interpreter lock, so other Python threads run
  // meanwhile; the Python objects are made only once that lock is held again.
  const std::vector<vector::store::Record> records = without_gil([&] {
    std::shared_lock read(inner.lock);
    return inner.store().items();
  });
  PyRef list = PyRef::check(PyList_New(0));
  const types::JsonValue none;
  for (const vector::store::Record& record : records) {
    PyRef dict = record_dict(record.id, record.vector, record.metadata ? *record.metadata : none);
    if (PyList_Append(list.get(), dict.get()) < 0) throw_python_error();
  }
  return list;
}

}  // namespace

PyTypeObject* id_iterator_type() {
  static PyTypeObject type = make_iterator_type(
      "ruvonex.VectorDatabaseIdIterator",
      "Lazy iterator for VectorDatabase IDs.\n\n"
      "Holds only the ids of the records live when it was made; ids deleted during\n"
      "the iteration are skipped.",
      id_iterator_next);
  // If PyType_Ready fails, the exception leaves this static uninitialized and the next call tries
  // again.
  static PyTypeObject* const readied = ready(&type);
  return readied;
}

PyTypeObject* item_iterator_type() {
  static PyTypeObject type = make_iterator_type(
      "ruvonex.VectorDatabaseIterator",
      "Lazy iterator for VectorDatabase items.\n\n"
      "Holds only the ids of the records live when it was made and fetches each\n"
      "record when it is reached; ids deleted during the iteration are skipped.",
      item_iterator_next);
  static PyTypeObject* const readied = ready(&type);
  return readied;
}

std::vector<PyMethodDef> listing_methods() {
  return {
      method_def<IDS, NO_PARAMETERS, ids>(RUVONEX_DOC(
          "ids($self)",
          "Iterate over all vector IDs (without loading vector data).")),
      method_def<ITEMS, NO_PARAMETERS, items>(RUVONEX_DOC(
          "items($self)",
          "Get all items as list of dicts.\n\n"
          "Each dict has \"id\", \"vector\" and \"metadata\" (None for a record stored\n"
          "without metadata).")),
  };
}

// The length slot reports an error as -1 with the exception set, so nothing thrown may leave this
// function.
Py_ssize_t database_len(PyObject* self) {
  try {
    DatabaseLock& inner = *database_state(self).inner;
    std::shared_lock read(inner.lock);
    return static_cast<Py_ssize_t>(inner.store().len());
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

// Passes on -1 with its error; otherwise 3 records give 1 and none give 0.
int database_bool(PyObject* self) {
  const Py_ssize_t length = database_len(self);
  return length < 0 ? -1 : length > 0;
}

int database_contains(PyObject* self, PyObject* id) {
  try {
    // A view, not a copy: the caller's reference to id has to last through the lookup.
    std::string_view text;
    try {
      text = extract_string_view(id);
    } catch (const PythonError&) {
      // Puts the argument's name into the error, then rethrows it for the outer handler to report.
      prefix_type_error("id");
      throw;
    }
    DatabaseLock& inner = *database_state(self).inner;
    std::shared_lock read(inner.lock);
    return inner.store().contains(text) ? 1 : 0;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

// Yields record dicts, whereas `in` tests ids, so a value from this loop cannot itself be looked
// up with `in`.
PyObject* database_iter(PyObject* self) {
  return guarded([&] { return new_iterator(item_iterator_type(), self).release(); });
}

}  // namespace ruvonex::python
