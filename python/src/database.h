// VectorDatabase: the Python object around one VectorStore.
//
// The store sits behind the database lock (DatabaseLock::lock), a
// read-write lock shared by the object and every iterator it hands out, so
// the store lives as long as any of them. Reading methods take it shared,
// changing methods exclusive, except the single insert, which the store
// takes concurrently with everything a shared holder does. Methods that release the interpreter lock do
// so before they take the database lock and take it back only after they
// gave the database lock up; nothing holds the database lock while it waits
// for the interpreter lock, and the embedding function is never called
// while the database lock is held.
//
// The database lock lets a waiting writer in before the readers that come
// after it (base::WriterFirstMutex), so that threads searching back to back
// cannot keep a change, a flush or close() out. A thread therefore never
// asks for it shared while it holds it: every method takes it once, no
// Python object that may set off a collection (whose finalizers could call
// back into the database, or let the interpreter lock go) is made or freed
// under a shared hold, and the pool tasks of a batch search, which a thread
// already holding it may pick up while it waits for the pool, only try to
// take it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "python/src/errors.h"
#include "python/src/py_ref.h"
#include "src/base/writer_first_mutex.h"
#include "src/vector/store/vector_store.h"

namespace ruvonex::python {

struct DatabaseLock {
  base::WriterFirstMutex lock;
  // Null once the database is closed. Only changed with both the interpreter
  // lock and `lock` (exclusive) held, so either of them suffices to read it.
  std::unique_ptr<vector::store::VectorStore> current;
  // Why `current` is null; guarded like `current`.
  std::string closed_message;

  // The open store; call with `lock` held. Throws DatabaseClosed once
  // detach() dropped it, also to a thread that was waiting for the lock.
  vector::store::VectorStore& store() const;
  // Drops the store without flushing it (its files are closed and their
  // lock released) and makes every later use raise `message`. Call with the
  // interpreter lock and `lock` exclusive held.
  void detach(std::string message);
};

inline constexpr char DATABASE_CLOSED[] = "Database is closed";

// The C++ state of a VectorDatabase; never changes after open() except for
// the collections cache and what close() replaces inside `inner`.
struct DatabaseState {
  std::shared_ptr<DatabaseLock> inner;
  std::string path;           // as given to open() (":memory:" in memory)
  std::size_t dimensions = 0; // the dimension the Python side reports and checks
  bool is_persistent = false;
  bool is_multi_vector = false;
  PyRef embedding_fn;         // empty when none was given

  std::shared_mutex collections_lock;
  std::map<std::string, PyRef> collections_cache;  // Guarded by collections_lock
};

struct VectorDatabaseObject {
  PyObject_HEAD
  DatabaseState* state;  // owned; null only while the object is being built
};

// The class object, created by the module body.
PyTypeObject* vector_database_type();
// A new VectorDatabase that takes over `state`.
PyRef new_vector_database(std::unique_ptr<DatabaseState> state);
// New references to every VectorDatabase object alive.
std::vector<PyRef> all_databases();
// The state of a VectorDatabase (self of its methods); throws DatabaseClosed
// when the database is closed.
DatabaseState& database_state(PyObject* self);
// The same, also for a closed database: for close(), __exit__ and the
// properties that read only the object's own fields.
DatabaseState& database_state_even_closed(PyObject* self);

// The method table fragments of the files that define them.
std::vector<PyMethodDef> record_methods();
std::vector<PyMethodDef> insert_methods();
std::vector<PyMethodDef> search_methods();
std::vector<PyMethodDef> info_methods();
std::vector<PyMethodDef> lifecycle_methods();
std::vector<PyMethodDef> listing_methods();
std::vector<PyMethodDef> sparse_methods();
std::vector<PyMethodDef> text_methods();
std::vector<PyMethodDef> edge_methods();
std::vector<PyMethodDef> graph_methods();
std::vector<PyMethodDef> collection_methods();
std::vector<PyGetSetDef> info_properties();
// Slots of the listing protocols (iterators.cc).
Py_ssize_t database_len(PyObject* self);
int database_contains(PyObject* self, PyObject* id);
int database_bool(PyObject* self);
PyObject* database_iter(PyObject* self);

}  // namespace ruvonex::python
