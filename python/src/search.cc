// Vector searches: one query, a batch of queries, and the timing diagnostic.
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "python/src/batch_in_flight.h"
#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/dict_items.h"
#include "python/src/extract.h"
#include "python/src/filters.h"
#include "python/src/gil.h"
#include "python/src/numpy_arrays.h"
#include "python/src/search_checks.h"

namespace ruvonex::python {

namespace {

using vector::store::MetadataFilter;
using vector::store::VectorStore;

void check_search_arguments(std::size_t k, std::optional<std::size_t> ef,
                            std::optional<float> max_distance) {
  check_k(k);
  if (ef && *ef < k) {
    throw_value_error("ef (" + std::to_string(*ef) + ") must be >= k (" + std::to_string(k) + ")");
  }
  if (max_distance && *max_distance < 0) throw_value_error("max_distance must be non-negative");
}

std::optional<MetadataFilter> parse_optional_filter(const Arguments& args) {
  PyObject* filter = args.get_optional("filter", extract_dict).value_or(nullptr);
  if (filter == nullptr) return std::nullopt;
  return filters::parse_filter(filter);
}

// Builds the engine of a store that needs one before it is searched: tested
// shared, built exclusive only when needed.
void make_index_ready(DatabaseLock& inner) {
  {
    std::shared_lock read(inner.lock);
    if (!inner.store().needs_index_rebuild()) return;
  }
  std::unique_lock write(inner.lock);
  inner.store().ensure_index_ready();
}

types::Metric metric_of(DatabaseLock& inner) {
  std::shared_lock read(inner.lock);
  return inner.store().metric();
}

// A single-vector search's hits and the metric that scores them, read
// under the caller's hold of the database lock.
std::pair<std::vector<vector::store::SearchResult>, types::Metric> search_and_metric(
    const VectorStore& store, std::span<const float> query, std::size_t k,
    const std::optional<MetadataFilter>& filter, std::optional<std::size_t> ef,
    std::optional<float> max_distance) {
  return {store.search_with_options(query, k, filter ? &*filter : nullptr, ef, max_distance),
          store.metric()};
}

constexpr char SEARCH[] = "search";
constexpr Parameters<7> SEARCH_PARAMETERS{{{"query", true},
                                           {"k", true},
                                           {"ef"},
                                           {"filter"},
                                           {"max_distance"},
                                           {"rerank"},
                                           {"rerank_factor"}}};
PyRef search(PyObject* self, const Arguments& args) {
  PyObject* query = args.get("query", [](PyObject* object) { return object; });
  const std::size_t given_k = args.get("k", extract_size);
  const std::optional<std::size_t> given_ef = args.get_optional("ef", extract_size);
  const std::optional<float> max_distance = args.get_optional("max_distance", extract_float);
  const std::optional<bool> rerank = args.get_optional("rerank", extract_bool);
  const std::optional<std::size_t> rerank_factor = args.get_optional("rerank_factor", extract_size);
  check_search_arguments(given_k, given_ef, max_distance);
  const std::size_t k = served_count(given_k);
  const std::optional<std::size_t> ef = given_ef ? std::optional(served_count(*given_ef)) : std::nullopt;
  const std::optional<MetadataFilter> filter = parse_optional_filter(args);
  DatabaseState& state = database_state(self);

  DatabaseLock& inner = *state.inner;
  std::vector<float> vector;
  if (is_string(query)) {
    if (!state.embedding_fn) {
      throw_value_error(
          "String query requires an embedding function. Pass embedding_fn to open() or provide "
          "a vector query.");
    }
    vector = conversions::embed_one(state.embedding_fn.get(), extract_string(query));
  } else if (state.is_multi_vector) {
    const std::vector<std::vector<float>> tokens = conversions::extract_multi_vector_query(query);
    vector::store::input::SearchOptions options;
    options.ef = ef;
    options.filter = filter;
    options.max_distance = max_distance;
    options.rerank = rerank == false  ? vector::store::input::Rerank::off()
                     : rerank_factor ? vector::store::input::Rerank::with_factor(*rerank_factor)
                                     : vector::store::input::Rerank::on();
    make_index_ready(inner);
    const types::Metric metric = metric_of(inner);
    const auto hits = without_gil([&] {
      std::shared_lock read(inner.lock);
      return inner.store().query_with_options(vector::muvera::token_views(tokens), k, options);
    });
    return conversions::results_to_py(hits, metric);
  } else {
    vector = conversions::extract_query_vector(query);
    if (state.dimensions != 0 && vector.size() != state.dimensions) {
      throw_value_error("Query vector dimension (" + std::to_string(vector.size()) +
                        ") does not match database dimension (" +
                        std::to_string(state.dimensions) + ")");
    }
  }

  // One shared hold of the database lock for the readiness test, the
  // search and the metric, all without the interpreter lock; an index that
  // must be built first is built under the exclusive lock, also without it.
  const auto [hits, metric] = without_gil([&] {
    {
      std::shared_lock read(inner.lock);
      if (!inner.store().needs_index_rebuild()) {
        return search_and_metric(inner.store(), vector, k, filter, ef, max_distance);
      }
    }
    make_index_ready(inner);
    std::shared_lock read(inner.lock);
    return search_and_metric(inner.store(), vector, k, filter, ef, max_distance);
  });
  return conversions::results_to_py(hits, metric);
}

// A batch's query vectors, copied out of the caller's object: one buffer for
// an array, so that a batch of a thousand queries costs one allocation
// before the pool starts, or one vector per list.
struct QueryRows {
  std::vector<float> matrix;                // an array's rows, one after another
  std::vector<std::vector<float>> lists;    // a list's rows
  std::vector<std::span<const float>> rows;  // every row, in query order
};

QueryRows extract_queries(PyObject* queries) {
  QueryRows out;
  if (auto view = numpy::float32_array_view(queries, 2)) {
    if (view->layout == numpy::Layout::Strided) throw_value_error("2D array must be contiguous");
    out.matrix = numpy::copy_matrix(*view);
    out.rows.reserve(view->rows);
    for (std::size_t r = 0; r < view->rows; ++r) {
      out.rows.emplace_back(out.matrix.data() + r * view->cols, view->cols);
    }
    return out;
  }
  try {
    out.lists = extract_float_lists(queries);
  } catch (const PythonError&) {
    PyErr_Clear();
    throw_value_error("queries must be a 2D numpy array or list of lists");
  }
  out.rows.assign(out.lists.begin(), out.lists.end());
  return out;
}

constexpr char SEARCH_BATCH[] = "search_batch";
constexpr Parameters<5> SEARCH_BATCH_PARAMETERS{
    {{"queries", true}, {"k", true}, {"ef"}, {"filter"}, {"max_distance"}}};
PyRef search_batch(PyObject* self, const Arguments& args) {
  PyObject* queries_object = args.get("queries", [](PyObject* object) { return object; });
  const std::size_t given_k = args.get("k", extract_size);
  const std::optional<std::size_t> given_ef = args.get_optional("ef", extract_size);
  const std::optional<float> max_distance = args.get_optional("max_distance", extract_float);
  check_search_arguments(given_k, given_ef, max_distance);
  const std::size_t k = served_count(given_k);
  const std::optional<std::size_t> ef = given_ef ? std::optional(served_count(*given_ef)) : std::nullopt;
  const QueryRows queries = extract_queries(queries_object);
  const std::optional<MetadataFilter> filter = parse_optional_filter(args);

  const std::shared_ptr<DatabaseLock> shared_inner = database_state(self).inner;
  DatabaseLock& inner = *shared_inner;
  {
    std::unique_lock write(inner.lock);
    inner.store().ensure_index_ready();
  }
  const types::Metric metric = metric_of(inner);
  const MetadataFilter* const filter_ptr = filter ? &*filter : nullptr;
  const std::size_t n = queries.rows.size();
  // Filled out of order as queries finish; None stands in for a list not
  // made yet, so the collector never meets an empty item.
  PyRef lists = PyRef::check(PyList_New(static_cast<Py_ssize_t>(n)));
  for (std::size_t i = 0; i < n; ++i) {
    PyList_SET_ITEM(lists.get(), static_cast<Py_ssize_t>(i), PyRef::borrow(Py_None).release());
  }
  auto convert = [&](std::size_t i, const vector::store::BatchSearchOutcome& outcome) {
    PyRef hits = conversions::results_to_py(std::get<0>(outcome), metric);
    PyList_SetItem(lists.get(), static_cast<Py_ssize_t>(i), hits.release());
  };

  if (n == 0) return lists;

  // The pool searches while this thread converts the queries answered so far.
  BatchInFlight batch(shared_inner, queries.rows, k, filter_ptr, ef, max_distance);
  batch.hold_collector();
  try {
    // Converted in the order the queries finish, so a query held up on a
    // descheduled thread holds up no other query's conversion.
    for (std::size_t converted = 0; converted < n; ++converted) {
      const std::size_t i = batch.next_finished();
      const vector::store::BatchSearchOutcome& outcome = batch.outcome(i);
      if (std::holds_alternative<vector::store::StoreError>(outcome)) break;
      convert(i, outcome);
      // Freed here, while the pool still searches, rather than all at the end.
      batch.drop_results(i);
    }
  } catch (const PythonError&) {
    // A query's store error outranks a failed conversion of another query's
    // results, as when every outcome is checked before any is converted.
    if (const auto* error = batch.first_error()) {
      PyErr_Clear();
      throw *error;
    }
    throw;
  }
  // The first error in query order is raised, whichever query failed first.
  if (const auto* error = batch.first_error()) throw *error;
  return lists;
}

// Whole microseconds of the monotonic clock since start.
double elapsed_us(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  return static_cast<double>(us < 0 ? 0 : us);
}

constexpr std::size_t TIMING_HNSW_EF = 100;

constexpr char DEBUG_TIMING[] = "_debug_search_timing";
constexpr Parameters<3> DEBUG_TIMING_PARAMETERS{{{"query", true}, {"k", true}, {"n_iterations"}}};
PyRef debug_search_timing(PyObject* self, const Arguments& args) {
  const std::vector<float> query =
      args.get("query", [](PyObject* object) { return conversions::extract_query_vector(object); });
  const std::size_t k = served_count(args.get("k", extract_size));
  const std::size_t n = args.get_or("n_iterations", extract_size, std::size_t{100});
  DatabaseLock& inner = *database_state(self).inner;
  {
    std::unique_lock write(inner.lock);
    inner.store().ensure_index_ready();
  }
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    without_gil([&] {
      std::shared_lock read(inner.lock);
      try {
        inner.store().search_with_options(query, k, nullptr, std::nullopt, std::nullopt);
      } catch (const std::exception&) {
        // The diagnostic times the call; its outcome is dropped.
      }
    });
  }
  const double a = elapsed_us(start);
  auto hnsw_search = [&](const vector::store::PublishedSegmentView* view) {
    if (view == nullptr) return;
    try {
      view->search(query, k, TIMING_HNSW_EF);
    } catch (const std::exception&) {
      // As above.
    }
  };
  start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    without_gil([&] {
      std::shared_lock read(inner.lock);
      hnsw_search(inner.store().published_view().get());
    });
  }
  const double b = elapsed_us(start);
  start = std::chrono::steady_clock::now();
  without_gil([&] {
    std::shared_lock read(inner.lock);
    const auto view = inner.store().published_view();
    for (std::size_t i = 0; i < n; ++i) hnsw_search(view.get());
  });
  const double c = elapsed_us(start);

  const double count = static_cast<double>(n);
  PyRef dict = PyRef::check(PyDict_New());
  auto set = [&](const char* key, double value) {
    dict_set(dict.get(), key, PyRef::check(PyFloat_FromDouble(value)));
  };
  set("search_per_call_us", a / count);
  set("hnsw_per_call_us", b / count);
  set("hnsw_tight_per_call_us", c / count);
  set("overhead_per_call_us", (a - b) / count);
  set("gil_overhead_per_call_us", (b - c) / count);
  set("n_iterations", count);
  return dict;
}

}  // namespace

std::vector<PyMethodDef> search_methods() {
  return {
      method_def<SEARCH, SEARCH_PARAMETERS, search>(RUVONEX_DOC(
          "search($self, query, k, ef=None, filter=None, max_distance=None, rerank=None, "
          "rerank_factor=None)",
          "Search for k nearest neighbors (single query).\n\n"
          "query: a list of floats or 1-D float32 array, or a str embedded by embedding_fn.\n"
          "k: number of hits. ef: search width (default: the ef_search property, at least k).\n"
          "filter: metadata filter dict. max_distance: drop hits farther away.\n"
          "rerank, rerank_factor: re-ranking of multi-vector searches.\n"
          "Returns dicts with \"id\", \"distance\", \"score\" and \"metadata\", nearest first.")),
      method_def<SEARCH_BATCH, SEARCH_BATCH_PARAMETERS, search_batch>(RUVONEX_DOC(
          "search_batch($self, queries, k, ef=None, filter=None, max_distance=None)",
          "Batch search multiple queries with parallel execution.\n\n"
          "queries: a 2-D float32 array or a list of lists. Returns one result list per\n"
          "query, in query order.")),
      method_def<DEBUG_TIMING, DEBUG_TIMING_PARAMETERS, debug_search_timing>(RUVONEX_DOC(
          "_debug_search_timing($self, query, k, n_iterations=100)",
          "Debug timing search - returns timing breakdown in microseconds")),
  };
}

}  // namespace ruvonex::python
