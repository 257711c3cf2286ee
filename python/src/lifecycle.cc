// Flushing, closing, compaction and merging of databases.
#include "python/src/lifecycle.h"

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "python/src/binding.h"
#include "python/src/database.h"
#include "python/src/errors.h"
#include "python/src/extract.h"

namespace ruvonex::python {

void flush_database(DatabaseState& state) {
  std::unique_lock write(state.inner->lock);
  state.inner->store().flush();
}

void flush_left_open(PyObject* database, DatabaseState& state) noexcept {
  if (!state.is_persistent) return;
  const PendingError pending;
  std::string failure;
  try {
    std::unique_lock write(state.inner->lock);
    if (!state.inner->current) return;
    // As close flushes: the object or the process is going, and a merge
    // started now would only be cancelled.
    state.inner->current->flush_if_changed();
    return;
  } catch (const PythonError&) {
    PyErr_WriteUnraisable(database);
    return;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown error";
  }
  const std::string message = "ruvonex: flushing the database '" + state.path +
                              "' that was left open failed; its latest changes may be lost: " +
                              failure;
  if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) PyErr_WriteUnraisable(database);
}

namespace {

// Drops an open database's text index: its engine threads are joined now,
// not during the process's static destruction, when a database object
// that outlives the interpreter would stop them with the runtime half torn
// down. The database stays usable.
void drop_text_index_at_exit(DatabaseState& state) noexcept {
  try {
    std::unique_lock write(state.inner->lock);
    if (state.inner->current) state.inner->current->drop_text_index();
  } catch (...) {
    // Only the lock can fail here; the threads then stop when the store goes.
  }
}

PyObject* flush_open_databases(PyObject*, PyObject*) noexcept {
  return guarded([] {
    for (const PyRef& database : all_databases()) {
      DatabaseState& state = database_state_even_closed(database.get());
      flush_left_open(database.get(), state);
      drop_text_index_at_exit(state);
    }
    return PyRef::borrow(Py_None).release();
  });
}

}  // namespace

void flush_open_databases_at_exit() {
  static bool registered = false;
  if (registered) return;
  static PyMethodDef definition = {"flush_open_databases", flush_open_databases, METH_NOARGS,
                                   nullptr};
  PyRef function = PyRef::check(PyCFunction_New(&definition, nullptr));
  PyRef atexit = PyRef::check(PyImport_ImportModule("atexit"));
  PyRef::check(PyObject_CallMethod(atexit.get(), "register", "O", function.get()));
  registered = true;
}

namespace {


constexpr char FLUSH[] = "flush";
PyRef flush(PyObject* self, const Arguments&) {
  flush_database(database_state(self));
  return PyRef::borrow(Py_None);
}

// Flushes, then drops the store: its files and their lock are released, and
// every later use of the database or of its iterators raises. A store that
// has not changed since its files last held all of it is not written again.
// A failed flush leaves the store open, so that a later close can save it;
// closing a closed database does nothing. A store whose files were removed
// or replaced under it can never save anything: its flush raises, writing
// nothing, and the store is dropped all the same.
constexpr char CLOSE[] = "close";
PyRef close(PyObject* self, const Arguments&) {
  DatabaseState& state = database_state_even_closed(self);
  std::unique_lock write(state.inner->lock);
  if (!state.inner->current) return PyRef::borrow(Py_None);
  try {
    state.inner->current->flush_if_changed();
  } catch (const std::exception&) {
    if (state.inner->current->files_replaced()) state.inner->detach(DATABASE_CLOSED);
    throw;
  }
  state.inner->detach(DATABASE_CLOSED);
  return PyRef::borrow(Py_None);
}

constexpr char COMPACT[] = "compact";
PyRef compact(PyObject* self, const Arguments&) {
  DatabaseState& state = database_state(self);
  std::unique_lock write(state.inner->lock);
  return PyRef::check(PyLong_FromSize_t(state.inner->store().compact()));
}

constexpr char OPTIMIZE[] = "optimize";
PyRef optimize(PyObject* self, const Arguments&) {
  DatabaseState& state = database_state(self);
  // optimize wants the database to itself: it is refused, not queued, while
  // another thread works on it with the interpreter lock released.
  std::unique_lock write(state.inner->lock, std::try_to_lock);
  if (!write.owns_lock()) throw_error(PyExc_RuntimeError, "Already borrowed");
  return PyRef::check(PyLong_FromSize_t(state.inner->store().optimize().vectors_reordered));
}

PyObject* extract_database(PyObject* object) {
  if (!PyObject_TypeCheck(object, vector_database_type())) {
    throw_type_error("expected VectorDatabase, got " + type_name(object));
  }
  return object;
}

constexpr char MERGE_FROM[] = "merge_from";
constexpr Parameters<2> MERGE_PARAMETERS{{{"other", true}, {"key_prefix"}}};
PyRef merge_from(PyObject* self, const Arguments& args) {
  PyObject* other_object = args.get("other", extract_database);
  const std::optional<std::string> key_prefix = args.get_optional("key_prefix", extract_string);
  DatabaseLock& target = *database_state(self).inner;
  DatabaseLock& source = *database_state(other_object).inner;
  if (&target == &source) throw_value_error("cannot merge a database into itself");

  // The lock at the lower address first, so two threads merging two
  // databases into each other cannot deadlock.
  std::unique_lock<base::WriterFirstMutex> write(target.lock, std::defer_lock);
  std::shared_lock<base::WriterFirstMutex> read(source.lock, std::defer_lock);
  if (std::less<>{}(&target.lock, &source.lock)) {
    write.lock();
    read.lock();
  } else {
    read.lock();
    write.lock();
  }
  const std::size_t merged = target.store().merge_from_with_prefix(
      source.store(), key_prefix ? std::optional<std::string_view>(*key_prefix) : std::nullopt);
  return PyRef::check(PyLong_FromSize_t(merged));
}

}  // namespace

std::vector<PyMethodDef> lifecycle_methods() {
  return {
      method_def<CLOSE, NO_PARAMETERS, close>(
          RUVONEX_DOC("close($self)",
                      "Close the database and release file locks.\n\n"
                      "Flushes first. Every later call except close() raises ValueError\n"
                      "\"Database is closed\"; closing again does nothing.")),
      method_def<FLUSH, NO_PARAMETERS, flush>(
          RUVONEX_DOC("flush($self)", "Flush pending changes to disk.")),
      method_def<COMPACT, NO_PARAMETERS, compact>(RUVONEX_DOC(
          "compact($self)",
          "Compact the database by removing deleted records and reclaiming space.\n\n"
          "Returns the number of deleted records removed.")),
      method_def<OPTIMIZE, NO_PARAMETERS, optimize>(
          RUVONEX_DOC("optimize($self)", "Optimize index for cache-efficient search.")),
      method_def<MERGE_FROM, MERGE_PARAMETERS, merge_from>(RUVONEX_DOC(
          "merge_from($self, other, key_prefix=None)",
          "Merge vectors from another database into this one.\n\n"
          "Ids are prefixed with key_prefix; ids already present are skipped. Returns\n"
          "the number of records merged.")),
  };
}

}  // namespace ruvonex::python
