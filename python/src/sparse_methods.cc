// Sparse vectors: storing them, searching them, and fusing sparse and dense
// rankings.
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/dict_items.h"
#include "python/src/extract.h"
#include "python/src/filters.h"
#include "python/src/gil.h"
#include "python/src/search_checks.h"
#include "python/src/sparse.h"

namespace ruvonex::python {

namespace {

using types::JsonValue;
using vector::store::MetadataFilter;
using vector::store::SearchResult;


// Missing metadata becomes an empty object, not null. The conversion walks Python objects, so
// callers run it with the interpreter lock held and before they take the database lock.
JsonValue optional_metadata(const Arguments& args) {
  PyObject* metadata = args.get_optional("metadata", extract_dict).value_or(nullptr);
  return metadata != nullptr ? conversions::pyobject_to_json(metadata) : JsonValue::empty_object();
}

// The searches pass on the address of the filter inside the returned optional, or a null pointer
// for no filter, so the optional must stay alive until the search is done.
std::optional<MetadataFilter> optional_filter(const Arguments& args) {
  PyObject* filter = args.get_optional("filter", extract_dict).value_or(nullptr);
  if (filter == nullptr) return std::nullopt;
  return filters::parse_filter(filter);
}

// {"id", "score", "metadata"} per hit; the score is the negated distance.
PyRef scored_results(const std::vector<SearchResult>& hits) {
  // Starting empty and appending means the list never has an unfilled slot, even if a conversion
  // throws halfway. PyList_Append takes its own reference, so the PyRef of each dict still
  // releases the one it holds.
  PyRef list = PyRef::check(PyList_New(0));
  for (const SearchResult& hit : hits) {
    PyRef dict = PyRef::check(PyDict_New());
    dict_set(dict.get(), "id", py_str(hit.id));
    // A hit at distance -2.5 gets the score 2.5, so callers see a higher score as better.
    dict_set(dict.get(), "score", PyRef::check(PyFloat_FromDouble(-static_cast<double>(hit.distance))));
    dict_set(dict.get(), "metadata", conversions::json_to_pyobject(hit.metadata));
    if (PyList_Append(list.get(), dict.get()) < 0) throw_python_error();
  }
  return list;
}

// A named array, because method_def takes the name as a template argument, which a string literal
// cannot be.
constexpr char HAS_SPARSE[] = "has_sparse";
PyRef has_sparse(PyObject* self, const Arguments&) {
  DatabaseLock& inner = *database_state(self).inner;
  std::shared_lock read(inner.lock);
  return PyRef::borrow(inner.store().has_sparse() ? Py_True : Py_False);
}

constexpr char ENABLE_SPARSE[] = "enable_sparse";
PyRef enable_sparse(PyObject* self, const Arguments&) {
  DatabaseLock& inner = *database_state(self).inner;
  // Exclusive, as the store changes. This thread may wait here with the interpreter lock held: the
  // searches give up their shared hold before they ask for the interpreter lock again, so they can
  // still finish.
  std::unique_lock write(inner.lock);
  inner.store().enable_sparse();
  return PyRef::borrow(Py_None);
}

constexpr char SET_SPARSE[] = "set_sparse";
// An entry marked true is required. These names are the keys that set_sparse looks up in args, so
// a rename must be made here, there and in the signature text below.
constexpr Parameters<4> SET_SPARSE_PARAMETERS{
    {{"id", true}, {"indices_or_dict", true}, {"values"}, {"metadata"}}};
PyRef set_sparse(PyObject* self, const Arguments& args) {
  const std::string id = args.get("id", extract_string);
  PyObject* indices_or_dict = args.object("indices_or_dict");
  const auto values = args.get_optional("values", extract_float_list);
  // The arguments are read before the lock is taken, so a bad one raises with the store untouched,
  // and no conversion of Python objects runs under the exclusive hold.
  const auto vector = sparse::parse_sparse_vector(indices_or_dict, values);
  JsonValue metadata = optional_metadata(args);
  DatabaseLock& inner = *database_state(self).inner;
  std::unique_lock write(inner.lock);
  inner.store().set_sparse(id, vector, std::move(metadata));
  return PyRef::borrow(Py_None);
}

constexpr char SET_HYBRID_SPARSE[] = "set_hybrid_sparse";
constexpr Parameters<5> SET_HYBRID_SPARSE_PARAMETERS{
    {{"id", true}, {"vector", true}, {"indices_or_dict", true}, {"values"}, {"metadata"}}};
// Works as set_sparse does, but stores the dense and the sparse vector in one call under one
// exclusive hold, so no search runs between the two.
PyRef set_hybrid_sparse(PyObject* self, const Arguments& args) {
  const std::string id = args.get("id", extract_string);
  std::vector<float> dense = args.get("vector", extract_float_list);
  PyObject* indices_or_dict = args.object("indices_or_dict");
  const auto values = args.get_optional("values", extract_float_list);
  const auto vector = sparse::parse_sparse_vector(indices_or_dict, values);
  JsonValue metadata = optional_metadata(args);
  DatabaseLock& inner = *database_state(self).inner;
  std::unique_lock write(inner.lock);
  inner.store().set_hybrid_sparse(id, std::move(dense), vector, std::move(metadata));
  return PyRef::borrow(Py_None);
}

constexpr char SPARSE_SEARCH[] = "sparse_search";
constexpr Parameters<4> SPARSE_SEARCH_PARAMETERS{
    {{"indices_or_dict", true}, {"values"}, {"k"}, {"filter"}}};
PyRef sparse_search(PyObject* self, const Arguments& args) {
  PyObject* indices_or_dict = args.object("indices_or_dict");
  const auto values = args.get_optional("values", extract_float_list);
  // Capping before the zero check does not hide a bad k: served_count leaves 0 as 0, while 2**40
  // becomes 4294967295.
  const std::size_t k = served_count(args.get_optional("k", extract_size).value_or(10));
  check_k(k);
  const auto query = sparse::parse_sparse_vector(indices_or_dict, values);
  const std::optional<MetadataFilter> filter = optional_filter(args);
  DatabaseLock& inner = *database_state(self).inner;
  // The shared hold is a local of the lambda, so it ends before without_gil takes the interpreter
  // lock back. Held any longer, it could deadlock with a writer that keeps the interpreter lock
  // while it waits for the exclusive hold.
  const auto hits = without_gil([&] {
    std::shared_lock read(inner.lock);
    return inner.store().sparse_search(query, k, filter ? &*filter : nullptr);
  });
  return scored_results(hits);
}

constexpr char HYBRID_SPARSE_SEARCH[] = "hybrid_sparse_search";
constexpr Parameters<6> HYBRID_SPARSE_SEARCH_PARAMETERS{{{"query_vector", true},
                                                         {"sparse_indices_or_dict", true},
                                                         {"sparse_values"},
                                                         {"k"},
                                                         {"alpha"},
                                                         {"filter"}}};
PyRef hybrid_sparse_search(PyObject* self, const Arguments& args) {
  PyObject* query_vector = args.object("query_vector");
  PyObject* indices_or_dict = args.object("sparse_indices_or_dict");
  const auto values = args.get_optional("sparse_values", extract_float_list);
  const std::size_t k = served_count(args.get_optional("k", extract_size).value_or(10));
  const float alpha = args.get_optional("alpha", extract_float).value_or(0.5f);
  // Both are checked before the dense and sparse queries are parsed, so an alpha of 1.5 is
  // reported ahead of a malformed query. When both are wrong, the error is about k.
  check_k(k);
  check_alpha(alpha);
  const std::vector<float> dense = conversions::extract_query_vector(query_vector);
  const auto sparse_query = sparse::parse_sparse_vector(indices_or_dict, values);
  const std::optional<MetadataFilter> filter = optional_filter(args);
  DatabaseLock& inner = *database_state(self).inner;
  {
    std::shared_lock read(inner.lock);
    if (inner.store().needs_index_rebuild()) {
      // A shared hold cannot be turned into an exclusive one: asking for that while still holding
      // this one would block forever. Another thread may build the index in the gap;
      // ensure_index_ready can be called all the same, as search_batch does without testing first.
      read.unlock();
      std::unique_lock write(inner.lock);
      inner.store().ensure_index_ready();
    }
  }
  const auto hits = without_gil([&] {
    std::shared_lock read(inner.lock);
    return inner.store().hybrid_sparse_search(dense, sparse_query, k, alpha,
                                             filter ? &*filter : nullptr);
  });
  return scored_results(hits);
}

}  // namespace

// The signature texts are written by hand: a default such as 10 for k or 0.5 for alpha lives in
// the function's value_or, and a change there must be repeated here.
std::vector<PyMethodDef> sparse_methods() {
  return {
      method_def<HAS_SPARSE, NO_PARAMETERS, has_sparse>(
          RUVONEX_DOC("has_sparse($self)", "True when the database has a sparse index.")),
      method_def<ENABLE_SPARSE, NO_PARAMETERS, enable_sparse>(RUVONEX_DOC(
          "enable_sparse($self)", "Create the sparse index if there is none.")),
      method_def<SET_SPARSE, SET_SPARSE_PARAMETERS, set_sparse>(RUVONEX_DOC(
          "set_sparse($self, id, indices_or_dict, values=None, metadata=None)",
          "Store a sparse vector for an id.\n\n"
          "    db.set_sparse(id, indices, values, metadata)\n"
          "    db.set_sparse(id, {dim: weight}, metadata=metadata)\n"
          "An existing record keeps its dense vector; a new id gets a zero dense vector.")),
      method_def<SET_HYBRID_SPARSE, SET_HYBRID_SPARSE_PARAMETERS, set_hybrid_sparse>(RUVONEX_DOC(
          "set_hybrid_sparse($self, id, vector, indices_or_dict, values=None, metadata=None)",
          "Store a record with both a dense vector and a sparse vector.")),
      method_def<SPARSE_SEARCH, SPARSE_SEARCH_PARAMETERS, sparse_search>(RUVONEX_DOC(
          "sparse_search($self, indices_or_dict, values=None, k=10, filter=None)",
          "The k records with the highest dot product with the sparse query.\n\n"
          "Returns dicts with \"id\", \"score\" and \"metadata\", best first.")),
      method_def<HYBRID_SPARSE_SEARCH, HYBRID_SPARSE_SEARCH_PARAMETERS, hybrid_sparse_search>(
          RUVONEX_DOC("hybrid_sparse_search($self, query_vector, sparse_indices_or_dict, "
                      "sparse_values=None, k=10, alpha=0.5, filter=None)",
                      "Fuse dense and sparse rankings by weighted reciprocal rank fusion.\n\n"
                      "alpha weighs the dense ranking (1.0: dense only, 0.0: sparse only).")),
  };
}

}  // namespace ruvonex::python
