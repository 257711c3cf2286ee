/*
 * Implements the module's open function: the Python arguments are bound and converted, checked
 * together, and turned into a store that a new database object takes over. The path decides the
 * kind of store: in memory, an existing database read with its stored configuration, or a new one
 * on disk built from the arguments. The checks come before any store is made, so a refused
 * argument leaves nothing on disk. The new state is owned locally until the last step, so a
 * failure on the way drops it together with its store.
 */
#include "python/src/open.h"

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "python/src/arguments.h"
#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/dict_items.h"
#include "python/src/extract.h"
#include "src/ruvo/file.h"
#include "src/vector/store/persistence/store_open.h"

namespace ruvonex::python::open {

namespace {

using vector::store::VectorStore;
using vector::store::VectorStoreOptions;

// Used when dimensions is left out or 0.
constexpr std::size_t DEFAULT_DIMENSIONS = 128;
constexpr char MEMORY_PATH[] = ":memory:";

// Expects a name already in lower case; callers pass it through ascii_lower first.
bool is_l2_name(const std::string& lower) { return lower == "l2" || lower == "euclidean"; }

// A path whose metadata cannot be read counts as absent.
bool path_exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// As with path_exists, an error while reading the metadata counts as no.
bool is_directory(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

std::unique_ptr<VectorStore> build_in_memory(const VectorStoreOptions& options) {
  try {
    return std::make_unique<VectorStore>(options);
  } catch (const std::exception& error) {
    // A PythonError goes on unchanged, since it stands for an exception already pending in Python;
    // any other failure to build the store becomes a ValueError.
    if (dynamic_cast<const PythonError*>(&error) != nullptr) throw;
    throw_value_error(std::string("Failed to create store: ") + error.what());
  }
}

// config={"hnsw": {...}} fills the HNSW options whose argument was left out.
void apply_hnsw_config(PyObject* config, std::optional<std::size_t> m,
                       std::optional<std::size_t> ef_construction,
                       std::optional<std::size_t> ef_search, VectorStoreOptions& options) {
  // Without a config dict, or without an "hnsw" entry in it, the options stay as the arguments set
  // them.
  if (config == nullptr) return;
  PyRef hnsw = dict_get(config, "hnsw");
  if (!hnsw) return;
  if (!PyDict_Check(hnsw.get())) throw_value_error("'hnsw' must be a dict");
  auto fill = [&](const char* key, const std::optional<std::size_t>& argument,
                  std::optional<std::size_t>& option) {
    // An argument wins over the config: with m=8 and {"hnsw": {"m": 32}} the option stays 8, and
    // the config's value is not even read.
    if (argument) return;
    if (PyRef value = dict_get(hnsw.get(), key)) option = extract_size(value.get());
  };
  fill("m", m, options.m);
  fill("ef_construction", ef_construction, options.ef_construction);
  fill("ef_search", ef_search, options.ef_search);
}

// A str, or an os.PathLike whose __fspath__ gives a str.
std::string extract_path(PyObject* object) {
  if (!is_string(object)) {
    PyRef path = PyRef::steal(PyOS_FSPath(object));
    // PyOS_FSPath may also return bytes, which are not accepted and end in the TypeError below.
    if (path && is_string(path.get())) return extract_string(path.get());
    // An object without __fspath__ gives a TypeError, which is replaced by a message naming both
    // accepted types. Other errors, such as one raised inside __fspath__, reach the caller as they
    // are.
    if (!path && !PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
    PyErr_Clear();
    throw_type_error("expected str or os.PathLike, got " + type_name(object));
  }
  return extract_string(object);
}

constexpr char OPEN[] = "open";
// Only path is required. The names here must match those that open_database asks for.
constexpr Parameters<12> OPEN_PARAMETERS{{{"path", true},
                                          {"dimensions"},
                                          {"m"},
                                          {"ef_construction"},
                                          {"ef_search"},
                                          {"quantization"},
                                          {"metric"},
                                          {"multi_vector"},
                                          {"config"},
                                          {"embedding_fn"},
                                          {"rescore"},
                                          {"oversample"}}};

// Works in three stages: read all arguments, check them alone and against each other, then build
// the store. Conversion errors therefore come before range errors, whatever the position of the
// argument at fault.
PyRef open_database(const Arguments& args) {
  const std::string path = args.get("path", extract_path);
  const std::size_t dimensions = args.get_or("dimensions", extract_size, std::size_t{0});
  const auto m = args.get_optional("m", extract_size);
  const auto ef_construction = args.get_optional("ef_construction", extract_size);
  const auto ef_search = args.get_optional("ef_search", extract_size);
  // Kept as a plain object, like multi_vector below, because it may be a bool or another type; its
  // parser runs among the checks.
  PyObject* quantization_object = args.object("quantization");
  const auto metric = args.get_optional("metric", extract_string);
  PyObject* multi_vector_object = args.object("multi_vector");
  PyObject* config = args.get_optional("config", extract_dict).value_or(nullptr);
  PyObject* embedding_fn = args.object_unless_none("embedding_fn");
  const auto rescore = args.get_optional("rescore", extract_bool);
  const auto oversample = args.get_optional("oversample", extract_float);

  // The checks, in order; nothing is created before they pass. An empty
  // path would name hidden files in the working folder, and one with a NUL
  // byte a path the system would cut short.
  if (path.empty()) throw_value_error("path must not be empty");
  if (path.find('\0') != std::string::npos) throw_value_error("embedded null byte");
  // Both ends are allowed: 4 and 64 pass, 3 and 65 are refused.
  if (m && (*m < 4 || *m > 64)) {
    throw_value_error("m must be between 4 and 64, got " + std::to_string(*m));
  }
  const bool quantization = conversions::parse_quantization(quantization_object);
  // Compared only when both are given: m=32 with ef_construction=16 is refused, 32 with 32 passes.
  if (m && ef_construction && *ef_construction < *m) {
    throw_value_error("ef_construction (" + std::to_string(*ef_construction) + ") must be >= m (" +
                      std::to_string(*m) + ")");
  }
  if (metric) {
    // Names match in any case, so "Cosine" is valid; the error quotes the name as the caller wrote
    // it.
    const std::string lower = conversions::ascii_lower(*metric);
    if (!is_l2_name(lower) && lower != "cosine" && lower != "dot" && lower != "ip") {
      throw_value_error("Unknown metric: '" + *metric + "'. Valid: l2, euclidean, cosine, dot, ip");
    }
  }
  const std::size_t effective_dimensions = dimensions == 0 ? DEFAULT_DIMENSIONS : dimensions;
  const std::optional<vector::muvera::MultiVectorConfig> multi_vector =
      conversions::parse_multi_vector(multi_vector_object);
  // Needs both arguments parsed, since each can be given in several forms.
  if (quantization && multi_vector) {
    throw_value_error("Multi-vector stores don't support quantization yet");
  }
  // A missing metric counts as l2 and never gets inside, so the message can read *metric without a
  // check.
  if (quantization && !is_l2_name(conversions::ascii_lower(metric.value_or("l2")))) {
    throw_value_error("Quantization only supports L2 distance, got metric='" + *metric + "'");
  }

  // Held by a unique_ptr so that any throw below also releases a store that was already opened.
  auto state = std::make_unique<DatabaseState>();
  state->inner = std::make_shared<DatabaseLock>();
  state->dimensions = effective_dimensions;
  // A function, not a value, so that the options are built only in the branches that use them;
  // multi-vector stores and existing databases do without.
  auto store_options = [&] {
    return build_store_options(effective_dimensions, m, ef_construction, ef_search, quantization,
                               metric, rescore, oversample);
  };

  // Only this exact text means in memory; anything else is treated as a path on disk.
  if (path == MEMORY_PATH) {
    if (multi_vector) {
      // The HNSW, metric and scoring arguments do not apply to multi-vector
      // stores.
      state->inner->current = VectorStore::multi_vector_with(effective_dimensions, *multi_vector);
      state->is_multi_vector = true;
    } else {
      state->inner->current = build_in_memory(store_options());
    }
  } else if (!path_exists(path) || is_directory(path) ||
             path_exists(ruvo::file::RuvoFile::compute_ruvo_path(path))) {
    // Reached when nothing exists at the path, when it is a directory, or when the main file
    // derived from it exists. An ordinary file without that main file goes to the last branch and
    // is refused.
    state->is_persistent = true;
    if (path_exists(ruvo::file::RuvoFile::compute_ruvo_path(path))) {
      // An existing database keeps its stored configuration.
      state->inner->current = vector::store::persistence::open(path);
      const VectorStore& store = *state->inner->current;
      // Only this direction is an error. A multi-vector database opened without multi_vector is
      // accepted, and the flag is taken from the store.
      if (multi_vector && !store.is_multi_vector()) {
        throw_value_error("Cannot open existing single-vector database with multi_vector=True");
      }
      state->is_multi_vector = store.is_multi_vector();
      // The stored length wins over the argument: dimensions=3 on a database of 128 gives 128. A
      // store that reports 0 has no length yet, so the requested or default one stays.
      if (store.dimensions() != 0) state->dimensions = store.dimensions();
    } else if (multi_vector) {
      // The HNSW, metric and scoring arguments do not apply to multi-vector
      // stores.
      state->inner->current = vector::store::persistence::persist(
          VectorStore::multi_vector_with(effective_dimensions, *multi_vector), path);
      state->is_multi_vector = true;
    } else {
      // A new database, also in an existing directory without a main file:
      // every option applies.
      VectorStoreOptions options = store_options();
      // Must come before open_with_options, which receives the finished options.
      apply_hnsw_config(config, m, ef_construction, ef_search, options);
      state->inner->current = vector::store::persistence::open_with_options(path, options);
    }
  } else {
    // Writing to an in-memory store here would look durable and keep nothing.
    throw_value_error("Path exists and is not a database: '" + path + "' (no main file '" +
                      ruvo::file::RuvoFile::compute_ruvo_path(path) + "' beside it)");
  }
  state->path = path;
  state->embedding_fn = PyRef::borrow(embedding_fn);
  // What the open rebuilt because a file was damaged; the database is whole.
  for (const std::string& repair : state->inner->current->take_open_repairs()) {
    const std::string message = "ruvonex: " + repair;
    // A negative result means the warning was turned into an exception, which is now pending. The
    // open then fails with it, and the state and its store are dropped.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) throw PythonError();
  }
  // Ownership of the state moves to the Python object; until here no Python code could reach it.
  return new_vector_database(std::move(state));
}

}  // namespace

// Copies the arguments into the store's options without range checks, which open_database makes
// beforehand. Optionals that are empty stay empty in the options, so a choice left out can be told
// from one that was made.
VectorStoreOptions build_store_options(std::size_t dimensions, std::optional<std::size_t> m,
                                       std::optional<std::size_t> ef_construction,
                                       std::optional<std::size_t> ef_search, bool quantization,
                                       const std::optional<std::string>& metric,
                                       std::optional<bool> rescore,
                                       std::optional<float> oversample) {
  VectorStoreOptions options;
  options.dimensions = dimensions;
  options.m = m;
  options.ef_construction = ef_construction;
  options.ef_search = ef_search;
  options.quantization = quantization;
  // Without a metric, the options keep the one they were constructed with.
  if (metric) {
    try {
      options.metric = types::parse_metric(*metric);
    } catch (const types::MetricParseError& error) {
      // A name that parse_metric does not know becomes a ValueError carrying its message.
      throw_value_error(error.what());
    }
  }
  options.rescore = rescore;
  options.oversample = oversample;
  return options;
}

// The entry point that Python calls, with positional arguments first in args and the keyword names
// in kwnames. No C++ exception may leave a noexcept function, as that would end the process, so
// all the work runs inside guarded. release hands the new reference to the interpreter.
PyObject* open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&] {
    const Arguments bound(OPEN, OPEN_PARAMETERS, args, nargs, kwnames);
    return open_database(bound).release();
  });
}

// The first line gives the signature and must list the parameters in the order of OPEN_PARAMETERS.
// The text repeats limits that the code sets, such as 128 from DEFAULT_DIMENSIONS and the range of
// m, so they have to change together.
const char OPEN_DOC[] = RUVONEX_DOC(
    "open(path, dimensions=0, m=None, ef_construction=None, ef_search=None, quantization=None, "
    "metric=None, multi_vector=None, config=None, embedding_fn=None, rescore=None, "
    "oversample=None)",
    "Open or create a vector database.\n\n"
    "Args:\n"
    "    path: \":memory:\" for an in-memory database, else the database path (a str\n"
    "        or an os.PathLike such as a pathlib.Path).\n"
    "    dimensions: vector length; 0 means 128.\n"
    "    m: HNSW neighbours per node, 4 to 64 (default 16).\n"
    "    ef_construction: HNSW build width, at least m (default 100).\n"
    "    ef_search: default search width (default 100).\n"
    "    quantization: True, \"sq8\" or \"scalar\" for SQ8 vectors (L2 only).\n"
    "    metric: \"l2\"/\"euclidean\", \"cosine\", \"dot\"/\"ip\" (default l2).\n"
    "    multi_vector: True or a dict with repetitions, partition_bits, d_proj,\n"
    "        seed and pool_factor for late-interaction (one vector per token) records.\n"
    "    config: deprecated; {\"hnsw\": {\"m\", \"ef_construction\", \"ef_search\"}}.\n"
    "        Prefer the top-level parameters.\n"
    "    embedding_fn: a callable that turns a list of str into vectors.\n"
    "    rescore: rescore SQ8 candidates at full precision (default: quantization).\n"
    "    oversample: candidates fetched per hit when rescoring (default 3.0).\n\n"
    "Returns:\n"
    "    A VectorDatabase.\n\n"
    "Raises:\n"
    "    ValueError: an argument is out of range or unknown.\n"
    "    RuntimeError: a file of the database is missing or damaged; the message\n"
    "        names it and nothing is changed. A damaged file that the others\n"
    "        rebuild in full (the HNSW segments) is rebuilt instead, with a\n"
    "        RuntimeWarning.\n\n"
    "Examples:\n"
    "    db = ruvonex.open(\":memory:\", dimensions=3)\n"
    "    db.set(\"a\", [1.0, 0.0, 0.0], {\"tag\": \"x\"})\n"
    "    db.search([1.0, 0.0, 0.0], k=1)\n");

}  // namespace ruvonex::python::open
