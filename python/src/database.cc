/*
 * Builds the VectorDatabase type and manages the life of its objects. A new object takes over its
 * DatabaseState and is then entered in a set of live objects, which holds plain pointers and does
 * not keep them alive. Deallocation runs the flushing finalizer, takes the object out of that set
 * and frees the state. Methods reach the store through database_state(), which refuses a closed
 * database, and then through DatabaseLock::store() under the lock.
 */
#include "python/src/database.h"

#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "python/src/errors.h"
#include "python/src/lifecycle.h"
#include "python/src/type_object.h"

namespace ruvonex::python {

namespace {

// Every VectorDatabase object from its creation to its deallocation, for
// the flush at interpreter exit. Used with the interpreter lock held.
std::unordered_set<PyObject*>& live_databases() {
  // Never freed, so an object deallocated late in process exit still finds a valid set to erase
  // itself from.
  static auto* databases = new std::unordered_set<PyObject*>();
  return *databases;
}

constexpr const char* DATABASE_DOC =
    "High-performance embedded vector database.\n\n"
    "Stores records (a string id, a float32 vector, optional JSON metadata) and\n"
    "answers k-nearest-neighbour searches under the L2, cosine or inner-product\n"
    "metric, optionally restricted by metadata filters such as\n"
    "{\"year\": {\"$gte\": 2020}}. Databases opened on a path persist their\n"
    "records automatically. Use it as a context manager to flush on exit:\n\n"
    "    with ruvonex.open(\"./db\", dimensions=768) as db:\n"
    "        db.set(\"doc1\", vector, {\"title\": \"Hello\"})\n"
    "        hits = db.search(query, k=10)\n\n"
    "After close() every call but close() raises ValueError. A database still\n"
    "open when it is freed or when the interpreter exits is flushed then, like a\n"
    "file; a failure there is reported as a RuntimeWarning.\n";

// Shows the collector the references the object owns. Both can lead back to the database, for
// instance an embedding function whose closure holds it, and such a cycle could not be freed
// otherwise.
int database_traverse(PyObject* self, visitproc visit, void* arg) {
  DatabaseState* state = reinterpret_cast<VectorDatabaseObject*>(self)->state;
  // tp_alloc hands out a zeroed object that the collector may already track, so it can be visited
  // before new_vector_database() sets the state.
  if (state == nullptr) return 0;
  Py_VISIT(state->embedding_fn.get());
  // The cache is only changed with the interpreter lock held, as the
  // collector runs; no lock is needed to read it here.
  for (const auto& [name, child] : state->collections_cache) Py_VISIT(child.get());
  return 0;
}

int database_clear(PyObject* self) {
  DatabaseState* state = reinterpret_cast<VectorDatabaseObject*>(self)->state;
  if (state == nullptr) return 0;
  // Moved out first: dropping a reference may run code that looks at them.
  PyRef embedding_fn = std::move(state->embedding_fn);
  std::map<std::string, PyRef> cache = std::move(state->collections_cache);
  // A moved-from map is valid but its contents are unspecified; clear() makes sure it is empty
  // before the local copies are released on return.
  state->collections_cache.clear();
  return 0;
}

// Runs once per object, while it is still alive: before its deallocation, or
// when the collector frees the cycle it is part of.
void database_finalize(PyObject* self) {
  DatabaseState* state = reinterpret_cast<VectorDatabaseObject*>(self)->state;
  if (state != nullptr) flush_left_open(self, *state);
}

// The order matters: finalize while the object is whole, hide it from the collector and from
// all_databases(), then drop its references, and free the memory last. When the finalizer
// resurrects the object, the early return leaves it intact and still registered.
void database_dealloc(PyObject* self) {
  // The finalizer may resurrect the object (a warning handler that keeps it).
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
  // Untracked before anything is torn down, since dropping references below can start a collection
  // that would traverse this object.
  PyObject_GC_UnTrack(self);
  // Erased before database_clear(), which may run Python code; all_databases() called from there
  // would otherwise take a new reference to an object about to be freed.
  live_databases().erase(self);
  auto* object = reinterpret_cast<VectorDatabaseObject*>(self);
  database_clear(self);
  // This gives up only the object's share of the DatabaseLock; an iterator that still holds it
  // keeps the store alive.
  delete object->state;
  object->state = nullptr;
  Py_TYPE(self)->tp_free(self);
}

PyObject* database_new_refused(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "VectorDatabase objects are created by ruvonex.open()");
  return nullptr;
}

// The type keeps raw pointers to the tables, so they are static and no longer change once built.
// The type itself can therefore be returned by value.
PyTypeObject make_type() {
  static std::vector<PyMethodDef> methods = [] {
    std::vector<PyMethodDef> all;
    for (auto part : {record_methods(), insert_methods(), search_methods(), info_methods(),
                      lifecycle_methods(), listing_methods(), sparse_methods(), text_methods(),
                      edge_methods(), graph_methods(), collection_methods()}) {
      all.insert(all.end(), part.begin(), part.end());
    }
    // Python reads the table up to an all-null entry. The fragments come without one, as it would
    // cut the table off at the end of the first.
    all.push_back({nullptr, nullptr, 0, nullptr});
    return all;
  }();
  static std::vector<PyGetSetDef> properties = [] {
    std::vector<PyGetSetDef> all = info_properties();
    all.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    return all;
  }();
  static PySequenceMethods sequence = {};
  sequence.sq_length = database_len;
  sequence.sq_contains = database_contains;
  static PyNumberMethods number = {};
  number.nb_bool = database_bool;

  PyTypeObject type = blank_type("ruvonex.VectorDatabase", sizeof(VectorDatabaseObject));
  // Py_TPFLAGS_HAVE_GC goes together with tp_traverse and tp_clear below and with the untracking
  // in database_dealloc().
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  type.tp_doc = DATABASE_DOC;
  type.tp_dealloc = database_dealloc;
  type.tp_finalize = database_finalize;
  type.tp_traverse = database_traverse;
  type.tp_clear = database_clear;
  type.tp_new = database_new_refused;
  type.tp_iter = database_iter;
  type.tp_as_sequence = &sequence;
  type.tp_as_number = &number;
  type.tp_methods = methods.data();
  type.tp_getset = properties.data();
  return type;
}

}  // namespace

PyTypeObject* vector_database_type() {
  // Static because PyType_Ready and every instance keep the address of the type; it is readied
  // once, on the first call.
  static PyTypeObject type = make_type();
  static const bool ready = PyType_Ready(&type) == 0;
  if (!ready) throw_python_error();
  return &type;
}

PyRef new_vector_database(std::unique_ptr<DatabaseState> state) {
  flush_open_databases_at_exit();
  PyTypeObject* type = vector_database_type();
  PyRef object = PyRef::check(type->tp_alloc(type, 0));
  // Ownership moves only after the allocation succeeded; until then a failure leaves `state` to
  // free itself.
  reinterpret_cast<VectorDatabaseObject*>(object.get())->state = state.release();
  // Registered last, so all_databases() cannot hand out an object without state. If the insertion
  // throws, `object` is released and its deallocation frees the state.
  live_databases().insert(object.get());
  return object;
}

std::vector<PyRef> all_databases() {
  std::vector<PyRef> databases;
  databases.reserve(live_databases().size());
  // Each entry gets its own reference, so the caller can run code that frees databases or changes
  // the set while it walks the result.
  for (PyObject* database : live_databases()) databases.push_back(PyRef::borrow(database));
  return databases;
}

DatabaseState& database_state_even_closed(PyObject* self) {
  DatabaseState* state = reinterpret_cast<VectorDatabaseObject*>(self)->state;
  if (state == nullptr) throw std::logic_error("VectorDatabase without state");
  return *state;
}

DatabaseState& database_state(PyObject* self) {
  DatabaseState& state = database_state_even_closed(self);
  // Read without the database lock, which is enough while the interpreter lock is held. A method
  // that lets the interpreter lock go afterwards relies on store() to check again.
  if (!state.inner->current) throw DatabaseClosed(state.inner->closed_message);
  return state;
}

vector::store::VectorStore& DatabaseLock::store() const {
  if (!current) throw DatabaseClosed(closed_message);
  return *current;
}

// A second call only replaces the message, as resetting a null pointer does nothing.
void DatabaseLock::detach(std::string message) {
  closed_message = std::move(message);
  current.reset();
}

}  // namespace ruvonex::python
