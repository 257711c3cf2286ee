// Multi-step queries over the edge graph: expansion, reachability, shortest
// paths, traversals and subgraphs. Breadth-first, counting edges, never
// weights.
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "python/src/binding.h"
#include "python/src/database.h"
#include "python/src/dict_items.h"
#include "python/src/edge_arguments.h"
#include "python/src/edges.h"
#include "python/src/extract.h"
#include "python/src/records.h"

namespace ruvonex::python {

namespace {

using vector::store::edge_store::EdgeStore;
using vector::store::edge_store::Subgraph;
using vector::store::edge_store::TraversalHit;

// Negative depths raise OverflowError; no upper limit is applied here, and 0 is passed on as it
// is.
std::uint64_t extract_depth(PyObject* object) { return extract_u64(object); }

// Runs fn on the edge store under the shared database lock and passes on its result. fn receives
// null when there is no edge store, so each caller must handle that case. The lock is released on
// return, so fn must hand back data of its own, not pointers into the store. The callers read
// their Python arguments before this call and build Python objects after it.
template <typename Fn>
decltype(auto) read_edges(PyObject* self, Fn&& fn) {
  DatabaseLock& inner = *database_state(self).inner;
  // Taken before store() is called and held until fn has finished.
  std::shared_lock read(inner.lock);
  return inner.store().read_edges(std::forward<Fn>(fn));
}

// The name is an array because it is passed to method_def as a template argument, where a string
// literal is not allowed.
constexpr char EXPAND[] = "expand";
// The names appear again in the args lookups and in the signature text in graph_methods(), so the
// three must change together.
constexpr Parameters<3> EXPAND_PARAMETERS{{{"ids", true}, {"direction"}, {"edge_type"}}};
// The result holds the input ids and their direct neighbours, once each and in no fixed order.
// With an edge from a to b, ["a", "a"] gives a and b in either order.
PyRef expand(PyObject* self, const Arguments& args) {
  const std::vector<std::string> ids = args.get("ids", extract_string_list);
  const std::string direction = args.get_or("direction", extract_string, std::string("outgoing"));
  const std::optional<std::string> edge_type = args.get_optional("edge_type", extract_string);
  const auto parsed = edges::parse_direction(direction);
  const vector::store::edge_store::EdgeTypeFilter filter =
      edge_type ? vector::store::edge_store::EdgeTypeFilter(*edge_type) : std::nullopt;
  const std::optional<std::vector<std::string>> expanded =
      read_edges(self, [&](const EdgeStore* edges) -> std::optional<std::vector<std::string>> {
        // An empty optional means there is no edge store, which differs from a search that found
        // no neighbours.
        if (edges == nullptr) return std::nullopt;
        // Starting from the input ids keeps them in the result and removes repeats.
        std::unordered_set<std::string> reached(ids.begin(), ids.end());
        // Loops over ids, not over reached: newly found neighbours are not expanded themselves,
        // which keeps the depth at one.
        for (const std::string& id : ids) {
          for (std::string& peer : edges->traverse(id, 1, parsed, filter)) {
            reached.insert(std::move(peer));
          }
        }
        return std::vector<std::string>(reached.begin(), reached.end());
      });
  // Without any edge the input comes back as given, repeats included.
  return string_list(expanded ? *expanded : ids);
}

constexpr Parameters<5> PATH_PARAMETERS{
    {{"from_id", true}, {"to_id", true}, {"direction"}, {"max_depth"}, {"edge_type"}}};

// The start id, direction and edge type sit in an EdgeQuery, so its type_filter() serves path
// searches as well. max_depth has no initial value and is set by path_query.
struct PathQuery {
  std::string to_id;
  EdgeQuery from;
  std::uint64_t max_depth;
};

// Shared by has_path and shortest_path, so both accept the same arguments and defaults. The
// direction text is parsed last, so a wrong type in max_depth or edge_type is reported before an
// unknown direction.
PathQuery path_query(const Arguments& args) {
  PathQuery query;
  query.from.id = args.get("from_id", extract_string);
  query.to_id = args.get("to_id", extract_string);
  const std::string direction = args.get_or("direction", extract_string, std::string("outgoing"));
  query.max_depth = args.get_or("max_depth", extract_depth, std::uint64_t{10});
  query.from.edge_type = args.get_optional("edge_type", extract_string);
  query.from.direction = edges::parse_direction(direction);
  return query;
}

constexpr char HAS_PATH[] = "has_path";
PyRef has_path(PyObject* self, const Arguments& args) {
  const PathQuery query = path_query(args);
  const bool found = read_edges(self, [&](const EdgeStore* edges) {
    // Without edges a node reaches only itself, by a path of no edges.
    if (edges == nullptr) return query.from.id == query.to_id;
    return edges->has_path(query.from.id, query.to_id, query.max_depth, query.from.direction,
                           query.from.type_filter());
  });
  return PyRef::borrow(found ? Py_True : Py_False);
}

constexpr char SHORTEST_PATH[] = "shortest_path";
PyRef shortest_path(PyObject* self, const Arguments& args) {
  const PathQuery query = path_query(args);
  const auto path =
      read_edges(self, [&](const EdgeStore* edges) -> std::optional<std::vector<std::string>> {
        // Must come before the null check: asking for a path from "a" to "a" gives ["a"] even
        // without any edges, and whatever the depth or edge type.
        if (query.from.id == query.to_id) return std::vector<std::string>{query.from.id};
        if (edges == nullptr) return std::nullopt;
        return edges->shortest_path(query.from.id, query.to_id, query.max_depth,
                                    query.from.direction, query.from.type_filter());
      });
  // An empty optional becomes None, so callers can tell "no path" from a list of ids.
  return path ? string_list(*path) : PyRef::borrow(Py_None);
}

// Used by both traverse and traverse_edges.
constexpr Parameters<4> TRAVERSE_PARAMETERS{
    {{"start_id", true}, {"direction"}, {"max_depth"}, {"edge_type"}}};

constexpr char TRAVERSE[] = "traverse";
PyRef traverse(PyObject* self, const Arguments& args) {
  // Read before edge_query, so a bad max_depth is reported ahead of a bad start_id or direction.
  const std::uint64_t max_depth = args.get_or("max_depth", extract_depth, std::uint64_t{1});
  const EdgeQuery query = edge_query(args, "start_id", "outgoing");
  const auto reached = read_edges(self, [&](const EdgeStore* edges) {
    // Both branches yield a vector by value, so the result stays usable after the lock is
    // released. Without edges it is empty.
    return edges != nullptr
               ? edges->traverse(query.id, max_depth, query.direction, query.type_filter())
               : std::vector<std::string>{};
  });
  return string_list(reached);
}

constexpr char TRAVERSE_EDGES[] = "traverse_edges";
PyRef traverse_edges(PyObject* self, const Arguments& args) {
  const std::uint64_t max_depth = args.get_or("max_depth", extract_depth, std::uint64_t{1});
  const EdgeQuery query = edge_query(args, "start_id", "outgoing");
  const auto hits = read_edges(self, [&](const EdgeStore* edges) {
    return edges != nullptr
               ? edges->traverse_edges(query.id, max_depth, query.direction, query.type_filter())
               : std::vector<TraversalHit>{};
  });
  // The dicts are built from hits after read_edges has returned, so the database lock is not held
  // while Python objects are created.
  PyRef list = PyRef::check(PyList_New(0));
  for (const TraversalHit& hit : hits) {
    PyRef dict = PyRef::check(PyDict_New());
    dict_set(dict.get(), "id", py_str(hit.id));
    dict_set(dict.get(), "depth", PyRef::check(PyLong_FromUnsignedLongLong(hit.depth)));
    dict_set(dict.get(), "edge", edges::edge_to_dict(hit.edge));
    // PyList_Append takes its own reference, so the dict survives the end of this round.
    if (PyList_Append(list.get(), dict.get()) < 0) throw_python_error();
  }
  return list;
}

constexpr char SUBGRAPH[] = "subgraph";
// Differs from TRAVERSE_PARAMETERS: the node is called "id", and max_depth comes before direction.
constexpr Parameters<4> SUBGRAPH_PARAMETERS{
    {{"id", true}, {"max_depth"}, {"direction"}, {"edge_type"}}};
PyRef subgraph(PyObject* self, const Arguments& args) {
  const std::uint64_t max_depth = args.get_or("max_depth", extract_depth, std::uint64_t{1});
  const EdgeQuery query = edge_query(args, "id", "outgoing");
  // Without edges the result is still the node itself: for "a", node_ids is ["a"] and edges is
  // empty.
  const Subgraph graph = read_edges(self, [&](const EdgeStore* edges) {
    return edges != nullptr
               ? edges->subgraph(query.id, max_depth, query.direction, query.type_filter())
               : Subgraph{{query.id}, {}};
  });
  PyRef dict = PyRef::check(PyDict_New());
  dict_set(dict.get(), "node_ids", string_list(graph.node_ids));
  dict_set(dict.get(), "edges", edge_list(graph.edges));
  return dict;
}

}  // namespace

// Each entry ties a name, a parameter table and a function together at compile time. The defaults
// in the signature texts are only documentation; the real ones are in the functions above, such as
// 10 for paths and 1 for traversals, and must be kept equal by hand. The list has no closing null
// entry, which a method table given to Python needs at its end.
std::vector<PyMethodDef> graph_methods() {
  return {
      method_def<EXPAND, EXPAND_PARAMETERS, expand>(RUVONEX_DOC(
          "expand($self, ids, direction=\"outgoing\", edge_type=None)",
          "Expand a list of IDs by following their edges (depth=1).")),
      method_def<HAS_PATH, PATH_PARAMETERS, has_path>(RUVONEX_DOC(
          "has_path($self, from_id, to_id, direction=\"outgoing\", max_depth=10, edge_type=None)",
          "Check if a path exists between two nodes.")),
      method_def<SHORTEST_PATH, PATH_PARAMETERS, shortest_path>(RUVONEX_DOC(
          "shortest_path($self, from_id, to_id, direction=\"outgoing\", max_depth=10, "
          "edge_type=None)",
          "Find shortest path between two nodes.\n\n"
          "Returns the ids from from_id to to_id, or None when there is no path.")),
      method_def<TRAVERSE, TRAVERSE_PARAMETERS, traverse>(RUVONEX_DOC(
          "traverse($self, start_id, direction=\"outgoing\", max_depth=1, edge_type=None)",
          "BFS traversal from a starting node.")),
      method_def<TRAVERSE_EDGES, TRAVERSE_PARAMETERS, traverse_edges>(RUVONEX_DOC(
          "traverse_edges($self, start_id, direction=\"outgoing\", max_depth=1, edge_type=None)",
          "BFS traversal returning discovery edges.\n\n"
          "One dict per reached id: \"id\", \"depth\" and the \"edge\" that reached it.")),
      method_def<SUBGRAPH, SUBGRAPH_PARAMETERS, subgraph>(RUVONEX_DOC(
          "subgraph($self, id, max_depth=1, direction=\"outgoing\", edge_type=None)",
          "Extract ego-graph around a node.\n\n"
          "Returns {\"node_ids\": [...], \"edges\": [...]}.")),
  };
}

}  // namespace ruvonex::python
