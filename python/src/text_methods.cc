// Full-text search over the records' text, and hybrid search that fuses the
// vector ranking with the text ranking.
//
// Text search sees only committed text, so the store's searches commit the
// text queued since the last commit first (the rest of a flush waits for
// the next flush, close or checkpoint); a commit is a write, so they run
// under the database lock held exclusive, kept (with the interpreter lock)
// until their result list is built.
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/dict_items.h"
#include "python/src/extract.h"
#include "python/src/filters.h"
#include "python/src/search_checks.h"
#include "src/text/search/hybrid_search.h"

namespace ruvonex::python {

namespace {

using types::JsonValue;
using vector::store::MetadataFilter;
using vector::store::TextHit;
using vector::store::VectorStore;

// Both keys are constant-initialized, which constinit makes the compiler enforce, so they need no
// set-up code when the module loads.
constinit DictKey KEYWORD_SCORE_KEY{"keyword_score"};
constinit DictKey SEMANTIC_SCORE_KEY{"semantic_score"};

// Widens to Python's double without rounding, so a score of 0.1f reads as 0.10000000149011612 in
// Python.
PyRef py_float(float value) { return PyRef::check(PyFloat_FromDouble(value)); }

// An empty score becomes None and not 0.0, so a caller can tell a side that missed the record from
// one that gave it zero.
PyRef optional_float(const std::optional<float>& value) {
  return value ? py_float(*value) : PyRef::borrow(Py_None);
}

// {"id", "score", "metadata"}: the start of every text and hybrid hit.
PyRef scored_hit(const std::string& id, float score, const JsonValue& metadata) {
  // Each call makes a new dict, which search_hybrid relies on when it adds the two subscores to
  // the returned hit.
  PyRef dict = PyRef::check(PyDict_New());
  dict_set(dict.get(), ID_KEY, py_str(id));
  dict_set(dict.get(), SCORE_KEY, py_float(score));
  dict_set(dict.get(), METADATA_KEY, conversions::json_to_pyobject(metadata));
  return dict;
}

// PyList_Append takes its own reference to the item, so the caller's PyRef still owns and releases
// its one. On failure Python has already set the exception that is passed on.
void append(PyObject* list, const PyRef& item) {
  if (PyList_Append(list, item.get()) < 0) throw_python_error();
}

constexpr char ENABLE_TEXT_SEARCH[] = "enable_text_search";
constexpr Parameters<1> ENABLE_TEXT_SEARCH_PARAMETERS{{{"buffer_mb"}}};
// Leaves config empty when buffer_mb is not given, so the default budget is chosen by the store
// and not here. The argument is converted before the lock is taken, so a bad value fails without
// waiting for running searches.
PyRef enable_text_search(PyObject* self, const Arguments& args) {
  const std::optional<std::size_t> buffer_mb = args.get_optional("buffer_mb", extract_size);
  std::optional<types::TextSearchConfig> config;
  if (buffer_mb) config = types::TextSearchConfig{*buffer_mb};
  DatabaseLock& inner = *database_state(self).inner;
  // Creating the index changes the store, so this takes the lock exclusive; has_text_search only
  // reads and shares it.
  std::unique_lock write(inner.lock);
  inner.store().enable_text_search_with_config(config);
  return PyRef::borrow(Py_None);
}

constexpr char HAS_TEXT_SEARCH[] = "has_text_search";
PyRef has_text_search(PyObject* self, const Arguments&) {
  DatabaseLock& inner = *database_state(self).inner;
  std::shared_lock read(inner.lock);
  return py_bool(inner.store().has_text_search());
}

constexpr char SEARCH_TEXT[] = "search_text";
// The true flag marks a parameter read with args.get; one without it is read with
// args.get_optional and may be empty. Flag and reader must be changed together.
constexpr Parameters<2> SEARCH_TEXT_PARAMETERS{{{"query", true}, {"k", true}}};
PyRef search_text(PyObject* self, const Arguments& args) {
  const std::string query = args.get("query", extract_string);
  // check_k tests the count that served_count returns, which is also the one searched with, not
  // the raw argument.
  const std::size_t k = served_count(args.get("k", extract_size));
  check_k(k);
  DatabaseLock& inner = *database_state(self).inner;
  std::unique_lock write(inner.lock);
  const std::vector<TextHit> hits = inner.store().search_text_with_metadata(query, k);
  PyRef list = PyRef::check(PyList_New(0));
  for (const TextHit& hit : hits) {
    append(list.get(), scored_hit(hit.id, hit.score, hit.metadata));
  }
  return list;
}

constexpr char SEARCH_HYBRID[] = "search_hybrid";
constexpr Parameters<7> SEARCH_HYBRID_PARAMETERS{{{"query_vector", true},
                                                  {"query_text"},
                                                  {"k"},
                                                  {"filter"},
                                                  {"alpha"},
                                                  {"rrf_k"},
                                                  {"subscores"}}};
// Runs in three stages: convert and check the arguments, settle the vector, text and filter, then
// lock and search. The argument errors raised here come before the lock, so such a call neither
// waits for other threads nor commits queued text. alpha and rrf_k are passed on still optional,
// which leaves their defaults to the search.
PyRef search_hybrid(PyObject* self, const Arguments& args) {
  PyObject* query_vector = args.object("query_vector");
  std::optional<std::string> query_text = args.get_optional("query_text", extract_string);
  const std::size_t k = served_count(args.get_optional("k", extract_size).value_or(10));
  // A null filter_dict means no filter; an empty dict is not null and still goes through
  // parse_filter.
  PyObject* filter_dict = args.get_optional("filter", extract_dict).value_or(nullptr);
  const std::optional<float> alpha = args.get_optional("alpha", extract_float);
  const std::optional<std::uint64_t> rrf_k = args.get_optional("rrf_k", extract_u64);
  const bool subscores = args.get_optional("subscores", extract_bool).value_or(false);
  // Range checks follow all the conversions, so with rrf_k=0 and a subscores that cannot be
  // converted, the conversion error is the one reported.
  check_k(k);
  if (alpha) check_alpha(*alpha);
  if (rrf_k && *rrf_k == 0) throw_value_error("rrf_k must be greater than 0");

  DatabaseState& state = database_state(self);
  std::vector<float> vector;
  if (is_string(query_vector)) {
    if (!state.embedding_fn) {
      throw_value_error(
          "String query requires an embedding function. Pass embedding_fn to open() or provide "
          "(vector, text) arguments.");
    }
    std::string text = extract_string(query_vector);
    // The embedding function is supplied by the caller and may be slow, so it runs before the lock
    // is taken. Under the exclusive lock it would hold up every other user of the database, and a
    // function that calls back into the same database would wait on a lock its own thread holds.
    vector = conversions::embed_one(state.embedding_fn.get(), text);
    // An explicit query_text wins, so the two sides may search different words: "car" as
    // query_vector with "engine" as query_text embeds the first and matches the second. The move
    // comes last because embed_one still reads text.
    if (!query_text) query_text = std::move(text);
  } else {
    vector = conversions::extract_query_vector(query_vector);
    // The vector is converted first, so a malformed one is reported before a missing query_text.
    if (!query_text) throw_value_error("query_text is required when query_vector is provided");
  }
  std::optional<MetadataFilter> filter;
  if (filter_dict != nullptr) filter = filters::parse_filter(filter_dict);
  // Points into filter, which therefore has to stay in scope and unchanged until the search
  // returns.
  const MetadataFilter* filter_pointer = filter ? &*filter : nullptr;

  DatabaseLock& inner = *state.inner;
  std::unique_lock write(inner.lock);
  VectorStore& store = inner.store();
  PyRef list = PyRef::check(PyList_New(0));
  if (!subscores) {
    const auto hits = text::search::search_hybrid(store, vector, *query_text, k, filter_pointer, alpha, rrf_k);
    // The hit's distance field carries the fused score.
    for (const auto& hit : hits) append(list.get(), scored_hit(hit.id, hit.distance, hit.metadata));
    return list;
  }
  const auto hits =
      text::search::search_hybrid_with_subscores(store, vector, *query_text, k, filter_pointer, alpha, rrf_k);
  // Here the metadata comes beside the hit in a pair, and the fused score is in score, not in
  // distance as above.
  for (const auto& [hit, metadata] : hits) {
    PyRef dict = scored_hit(hit.id, hit.score, metadata);
    // A record found by the text side alone gets a keyword_score and None as its semantic_score;
    // both keys are set on every hit in this mode.
    dict_set(dict.get(), KEYWORD_SCORE_KEY, optional_float(hit.keyword_score));
    dict_set(dict.get(), SEMANTIC_SCORE_KEY, optional_float(hit.semantic_score));
    append(list.get(), dict);
  }
  return list;
}

}  // namespace

// The defaults shown in the signatures are only text: k=10 has to be kept equal to value_or(10) in
// search_hybrid. The list has no null end entry, which a CPython method table needs after its last
// method.
std::vector<PyMethodDef> text_methods() {
  return {
      method_def<ENABLE_TEXT_SEARCH, ENABLE_TEXT_SEARCH_PARAMETERS, enable_text_search>(
          RUVONEX_DOC("enable_text_search($self, buffer_mb=None)",
                      "Create the full-text index if there is none.\n\n"
                      "buffer_mb: the index writer's memory budget in MB (default 50; at\n"
                      "least 15). An existing index keeps its budget. Inserting an item with\n"
                      "\"text\" creates the index too.")),
      method_def<HAS_TEXT_SEARCH, NO_PARAMETERS, has_text_search>(RUVONEX_DOC(
          "has_text_search($self)", "True when the database has a full-text index.")),
      method_def<SEARCH_TEXT, SEARCH_TEXT_PARAMETERS, search_text>(RUVONEX_DOC(
          "search_text($self, query, k)",
          "Full-text search of the records' text, ranked by BM25.\n\n"
          "query: words are alternatives; \"a b\" is a phrase, +word and -word\n"
          "require or exclude, field:[a TO b] is a range and field: IN [a b] a set.\n"
          "Pending text is committed first. Returns up to k dicts with \"id\",\n"
          "\"score\" and \"metadata\", best first.")),
      method_def<SEARCH_HYBRID, SEARCH_HYBRID_PARAMETERS, search_hybrid>(RUVONEX_DOC(
          "search_hybrid($self, query_vector, query_text=None, k=10, filter=None, alpha=None, "
          "rrf_k=None, subscores=None)",
          "Fuse a vector search and a text search by weighted reciprocal rank fusion.\n\n"
          "query_vector: a vector (query_text then required), or a str embedded by\n"
          "embedding_fn and also used as query_text when none is given.\n"
          "alpha: weight of the vector ranking, 0.0 to 1.0 (default 0.5); the text\n"
          "ranking gets 1 - alpha. rrf_k: rank constant (default 60). filter:\n"
          "metadata filter dict applied to both sides. Returns dicts with \"id\",\n"
          "\"score\" and \"metadata\", best first; with subscores=True also\n"
          "\"keyword_score\" and \"semantic_score\" (None where that side missed).")),
  };
}

}  // namespace ruvonex::python
