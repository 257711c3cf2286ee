// Typed, weighted, directed edges between ids: writes and one-node reads.
//
// Every argument is converted, and the direction parsed, before the
// database lock is taken; the interpreter lock is held throughout.
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/dict_items.h"
#include "python/src/edge_arguments.h"
#include "python/src/edges.h"
#include "python/src/extract.h"
#include "python/src/records.h"

namespace ruvonex::python {

namespace {

using vector::store::edge_store::Edge;
using vector::store::edge_store::EdgeStore;


// An argument left out and an explicit None both mean no metadata here, whereas a None inside an
// add_edges() dict is stored as JSON null.
std::optional<types::JsonValue> optional_edge_metadata(PyObject* metadata) {
  if (metadata == nullptr || metadata == Py_None) return std::nullopt;
  return conversions::pyobject_to_json(metadata);
}

// The method names are named arrays because method_def takes them as template arguments, which a
// string literal cannot be.
constexpr char ADD_EDGE[] = "add_edge";
// `true` marks a required parameter. The defaults are not in the table: add_edge() supplies them,
// and the docstring in edge_methods() repeats them, so all three places must agree.
constexpr Parameters<5> ADD_EDGE_PARAMETERS{
    {{"from_id", true}, {"to_id", true}, {"edge_type", true}, {"weight"}, {"metadata"}}};
PyRef add_edge(PyObject* self, const Arguments& args) {
  Edge edge;
  edge.from_id = args.get("from_id", extract_string);
  edge.to_id = args.get("to_id", extract_string);
  edge.edge_type = args.get("edge_type", extract_string);
  edge.weight = args.get_or("weight", extract_float, 1.0f);
  edge.metadata = optional_edge_metadata(args.object("metadata"));
  // Looked up after the conversions, because those can run Python code that closes the database.
  // From here on the interpreter lock is held without a break, so the store cannot be detached
  // before it is used.
  DatabaseLock& inner = *database_state(self).inner;
  std::unique_lock write(inner.lock);
  inner.store().add_edge(std::move(edge));
  return PyRef::borrow(Py_None);
}

// Only a missing key gives the ValueError. A key that is present goes to extract_string whatever
// its value, None included.
std::string required_edge_key(PyObject* dict, const char* key) {
  PyRef value = dict_get(dict, key);
  if (!value) throw_value_error(std::string("Edge dict missing '") + key + "'");
  return extract_string(value.get());
}

// Converts the whole sequence before the caller touches the store, so a bad item stores nothing:
// with three dicts of which the last lacks "to_id", the first two are not added either.
std::vector<Edge> extract_edges(PyObject* object) {
  // A str passes the sequence check below. Without this line an empty str would be read as no
  // edges and accepted silently.
  if (is_string(object)) throw_type_error("a str cannot be read as a list");
  if (!PySequence_Check(object)) {
    throw_type_error("expected a sequence of dicts, got " + type_name(object));
  }
  // The size is read once. If converting an item runs code that shrinks the sequence,
  // PySequence_GetItem fails with its own error; items added meanwhile are not read.
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) throw_python_error();
  std::vector<Edge> edges;
  for (Py_ssize_t i = 0; i < size; ++i) {
    // A new reference, so the dict stays alive even if a conversion below removes it from the
    // sequence.
    PyRef item = PyRef::check(PySequence_GetItem(object, i));
    if (!PyDict_Check(item.get())) {
      throw_type_error("expected a dict at index " + std::to_string(i) + ", got " +
                       type_name(item.get()));
    }
    Edge edge;
    edge.from_id = required_edge_key(item.get(), "from_id");
    edge.to_id = required_edge_key(item.get(), "to_id");
    edge.edge_type = required_edge_key(item.get(), "edge_type");
    // Without the key the edge keeps the weight that Edge starts with. A weight of None counts as
    // present and goes to extract_float.
    if (PyRef weight = dict_get(item.get(), "weight")) edge.weight = extract_float(weight.get());
    // Present metadata is converted as given, so None becomes JSON null.
    if (PyRef metadata = dict_get(item.get(), "metadata")) {
      edge.metadata = conversions::pyobject_to_json(metadata.get());
    }
    edges.push_back(std::move(edge));
  }
  return edges;
}

constexpr char ADD_EDGES[] = "add_edges";
constexpr Parameters<1> ADD_EDGES_PARAMETERS{{{"edges", true}}};
PyRef add_edges(PyObject* self, const Arguments& args) {
  std::vector<Edge> edges = args.get("edges", extract_edges);
  DatabaseLock& inner = *database_state(self).inner;
  // Taken once for the whole batch, so no reader sees part of it.
  std::unique_lock write(inner.lock);
  return PyRef::check(PyLong_FromSize_t(inner.store().add_edges(std::move(edges))));
}

// Shared by remove_edge() and get_edge(): an edge is identified by both endpoints and its type
// together.
constexpr Parameters<3> EDGE_IDENTITY_PARAMETERS{
    {{"from_id", true}, {"to_id", true}, {"edge_type", true}}};

constexpr char REMOVE_EDGE[] = "remove_edge";
PyRef remove_edge(PyObject* self, const Arguments& args) {
  const std::string from_id = args.get("from_id", extract_string);
  const std::string to_id = args.get("to_id", extract_string);
  const std::string edge_type = args.get("edge_type", extract_string);
  DatabaseLock& inner = *database_state(self).inner;
  std::unique_lock write(inner.lock);
  // True and False already exist, so answering under the exclusive lock allocates nothing.
  return PyRef::borrow(inner.store().remove_edge(from_id, to_id, edge_type) ? Py_True : Py_False);
}

constexpr char GET_EDGE[] = "get_edge";
PyRef get_edge(PyObject* self, const Arguments& args) {
  const std::string from_id = args.get("from_id", extract_string);
  const std::string to_id = args.get("to_id", extract_string);
  const std::string edge_type = args.get("edge_type", extract_string);
  DatabaseLock& inner = *database_state(self).inner;
  // Declared outside the locked block so that the copy outlives the lock; the dict is made from it
  // only after the release.
  std::optional<Edge> edge;
  {
    std::shared_lock read(inner.lock);
    edge = inner.store().read_edges([&](const EdgeStore* edges) {
      // The callback can receive a null store, which reads as a graph without edges. Here that
      // gives None, the same answer as for an edge that is not found; the other readers return an
      // empty list or 0.
      return edges != nullptr ? edges->get_edge(from_id, to_id, edge_type) : std::nullopt;
    });
  }
  return edge ? edges::edge_to_dict(*edge) : PyRef::borrow(Py_None);
}

// Shared by get_edges(), neighbors() and node_degree(). The default direction is left out because
// it differs: "outgoing" for neighbors(), "both" for the other two.
constexpr Parameters<3> NODE_PARAMETERS{{{"id", true}, {"direction"}, {"edge_type"}}};

constexpr char GET_EDGES[] = "get_edges";
// Throws on a bad argument or direction before the database is looked up, so such a call on a
// closed database reports the argument.
PyRef get_edges(PyObject* self, const Arguments& args) {
  const EdgeQuery query = edge_query(args, "id", "both");
  std::vector<Edge> found;
  {
    DatabaseLock& inner = *database_state(self).inner;
    std::shared_lock read(inner.lock);
    found = inner.store().read_edges([&](const EdgeStore* edges) {
      return edges != nullptr ? edges->get_edges(query.id, query.direction, query.type_filter())
                              : std::vector<Edge>{};
    });
  }
  // Built after the shared lock is gone: making lists and dicts can start a collection, and a
  // finalizer it runs may call back into this database and ask for the lock again.
  return edge_list(found);
}

constexpr char NEIGHBORS[] = "neighbors";
PyRef neighbors(PyObject* self, const Arguments& args) {
  const EdgeQuery query = edge_query(args, "id", "outgoing");
  std::vector<std::string> found;
  {
    DatabaseLock& inner = *database_state(self).inner;
    std::shared_lock read(inner.lock);
    found = inner.store().read_edges([&](const EdgeStore* edges) {
      return edges != nullptr ? edges->neighbors(query.id, query.direction, query.type_filter())
                              : std::vector<std::string>{};
    });
  }
  // The ids were copied out under the lock, so the Python list is made without it, for the same
  // reason as in get_edges().
  return string_list(found);
}

constexpr char NODE_DEGREE[] = "node_degree";
PyRef node_degree(PyObject* self, const Arguments& args) {
  const EdgeQuery query = edge_query(args, "id", "both");
  DatabaseLock& inner = *database_state(self).inner;
  std::shared_lock read(inner.lock);
  const std::size_t degree = inner.store().read_edges([&](const EdgeStore* edges) {
    return edges != nullptr ? edges->node_degree(query.id, query.direction, query.type_filter())
                            : std::size_t{0};
  });
  // Made while the shared lock is still held, unlike the lists above. An int is not tracked by the
  // collector, so making it cannot start a collection; a result that is a container would have to
  // wait for the release.
  return PyRef::check(PyLong_FromSize_t(degree));
}

constexpr char EDGE_COUNT[] = "edge_count";
PyRef edge_count(PyObject* self, const Arguments&) {
  DatabaseLock& inner = *database_state(self).inner;
  std::shared_lock read(inner.lock);
  // As in node_degree(), only a number leaves the callback, so the lock may stay held until the
  // int is made.
  const std::uint64_t count = inner.store().read_edges(
      [](const EdgeStore* edges) { return edges != nullptr ? edges->edge_count() : 0; });
  return PyRef::check(PyLong_FromUnsignedLongLong(count));
}

constexpr char EDGE_TYPES[] = "edge_types";
PyRef edge_types(PyObject* self, const Arguments&) {
  std::vector<std::string> types;
  {
    DatabaseLock& inner = *database_state(self).inner;
    std::shared_lock read(inner.lock);
    // The names are returned by value, so nothing in `types` refers to the store once the lock is
    // released.
    types = inner.store().read_edges([](const EdgeStore* edges) {
      return edges != nullptr ? edges->edge_types() : std::vector<std::string>{};
    });
  }
  return string_list(types);
}

constexpr char NODE_IDS[] = "node_ids";
PyRef node_ids(PyObject* self, const Arguments&) {
  std::vector<std::string> ids;
  {
    DatabaseLock& inner = *database_state(self).inner;
    std::shared_lock read(inner.lock);
    // Copies every id under the shared lock, so a change to the graph waits for as long as that
    // takes; the Python strings are made afterwards.
    ids = inner.store().read_edges([](const EdgeStore* edges) {
      return edges != nullptr ? edges->node_ids() : std::vector<std::string>{};
    });
  }
  return string_list(ids);
}

}  // namespace

// Each entry ties a name, a parameter table and a function together as template arguments. A
// method added here needs all three, with the parameters in the order its docstring signature
// shows. No closing null entry belongs in this list, because the type appends one after joining
// all fragments.
std::vector<PyMethodDef> edge_methods() {
  return {
      method_def<ADD_EDGE, ADD_EDGE_PARAMETERS, add_edge>(RUVONEX_DOC(
          "add_edge($self, from_id, to_id, edge_type, weight=1.0, metadata=None)",
          "Add a typed directed edge between two document IDs.\n\n"
          "Adding an existing (from_id, to_id, edge_type) replaces its weight and metadata.")),
      method_def<ADD_EDGES, ADD_EDGES_PARAMETERS, add_edges>(RUVONEX_DOC(
          "add_edges($self, edges)",
          "Batch add edges with a single WAL sync.\n\n"
          "edges: dicts with \"from_id\", \"to_id\", \"edge_type\" and optional \"weight\"\n"
          "and \"metadata\". Returns how many edges were new.")),
      method_def<REMOVE_EDGE, EDGE_IDENTITY_PARAMETERS, remove_edge>(RUVONEX_DOC(
          "remove_edge($self, from_id, to_id, edge_type)",
          "Remove the edge of the given type between two nodes.")),
      method_def<GET_EDGE, EDGE_IDENTITY_PARAMETERS, get_edge>(RUVONEX_DOC(
          "get_edge($self, from_id, to_id, edge_type)",
          "Look up a single edge by endpoints and type.")),
      method_def<GET_EDGES, NODE_PARAMETERS, get_edges>(RUVONEX_DOC(
          "get_edges($self, id, direction=\"both\", edge_type=None)",
          "Get all edges for a node in the given direction.")),
      method_def<NEIGHBORS, NODE_PARAMETERS, neighbors>(RUVONEX_DOC(
          "neighbors($self, id, direction=\"outgoing\", edge_type=None)",
          "Get neighbor IDs for a node.")),
      method_def<NODE_DEGREE, NODE_PARAMETERS, node_degree>(RUVONEX_DOC(
          "node_degree($self, id, direction=\"both\", edge_type=None)",
          "Count edges for a node without allocating.")),
      method_def<EDGE_COUNT, NO_PARAMETERS, edge_count>(
          RUVONEX_DOC("edge_count($self)", "Number of edges in the graph.")),
      method_def<EDGE_TYPES, NO_PARAMETERS, edge_types>(
          RUVONEX_DOC("edge_types($self)", "Get all unique edge types.")),
      method_def<NODE_IDS, NO_PARAMETERS, node_ids>(
          RUVONEX_DOC("node_ids($self)", "Get all node IDs with edges.")),
  };
}

}  // namespace ruvonex::python
