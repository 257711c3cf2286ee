// Named collections: databases of their own in the directory "collections"
// under a persistent database's path, one per name, cached per name; the
// store names their paths and files (named_collections.h).
//
// A name is non-empty and made only of "_" and alphanumeric characters (of
// any script), so it can never name a path outside that directory: path
// separators, ".", "..", NUL and absolute paths are all refused, here and
// again by the store.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/extract.h"
#include "python/src/records.h"
#include "src/ruvo/error.h"
#include "src/vector/store/persistence/named_collections.h"
#include "src/vector/store/persistence/store_open.h"

namespace ruvonex::python {

namespace {

namespace fs = std::filesystem;
namespace persistence = vector::store::persistence;

void check_name(PyObject* name) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
  if (length == 0) throw_value_error("Collection name cannot be empty");
  const int kind = PyUnicode_KIND(name);
  const void* data = PyUnicode_DATA(name);
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c != '_' && !Py_UNICODE_ISALNUM(c)) {
      throw_value_error("Collection name must contain only alphanumeric characters and underscores");
    }
  }
}

void check_persistent(const DatabaseState& state) {
  if (!state.is_persistent) throw_value_error("Collections require persistent storage");
}

PyObject* extract_name(PyObject* object) {
  extract_string_view(object);
  return object;
}

constexpr char COLLECTION[] = "collection";
constexpr Parameters<2> COLLECTION_PARAMETERS{{{"name", true}, {"embedding_fn"}}};
PyRef collection(PyObject* self, const Arguments& args) {
  PyObject* name_object = args.get("name", extract_name);
  PyObject* embedding_fn = args.object_unless_none("embedding_fn");
  DatabaseState& parent = database_state(self);
  check_name(name_object);
  check_persistent(parent);
  const std::string name = extract_string(name_object);
  {
    std::shared_lock read(parent.collections_lock);
    if (auto cached = parent.collections_cache.find(name); cached != parent.collections_cache.end()) {
      return cached->second;
    }
  }
  std::unique_lock write(parent.collections_lock);
  if (auto cached = parent.collections_cache.find(name); cached != parent.collections_cache.end()) {
    return cached->second;
  }
  const std::string path = persistence::collection_path(parent.path, name);
  std::error_code error;
  fs::create_directories(persistence::collections_folder(parent.path), error);
  if (error) {
    throw_error(PyExc_RuntimeError, "Failed to create collections directory: " + error.message());
  }
  auto state = std::make_unique<DatabaseState>();
  state->inner = std::make_shared<DatabaseLock>();
  state->inner->current = parent.dimensions != 0
                              ? persistence::open_with_dimensions(path, static_cast<std::uint32_t>(parent.dimensions))
                              : persistence::open(path);
  state->path = path;
  state->dimensions = parent.dimensions;
  state->is_persistent = true;
  state->embedding_fn = embedding_fn != nullptr ? PyRef::borrow(embedding_fn) : parent.embedding_fn;
  PyRef child = new_vector_database(std::move(state));
  parent.collections_cache.insert_or_assign(name, child);
  return child;
}

constexpr char COLLECTIONS[] = "collections";
PyRef collections(PyObject* self, const Arguments&) {
  const DatabaseState& state = database_state(self);
  std::vector<std::string> names;
  if (!state.is_persistent) return string_list(names);
  const fs::path directory = persistence::collections_folder(state.path);
  std::error_code error;
  if (!fs::exists(directory, error) || error) return string_list(names);
  fs::directory_iterator entries(directory, error);
  if (error) throw_error(PyExc_RuntimeError, "Failed to read collections: " + error.message());
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) throw_error(PyExc_RuntimeError, "Failed to read entry: " + error.message());
    if (!entries->is_regular_file(error) || entries->is_symlink(error)) continue;
    std::optional<std::string> name = persistence::collection_of_main_file(entries->path().filename().string());
    if (!name) continue;
    // Only names that are valid UTF-8 come back.
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(name->data(), static_cast<Py_ssize_t>(name->size()), nullptr));
    if (!text) {
      PyErr_Clear();
      continue;
    }
    names.push_back(std::move(*name));
  }
  if (error) throw_error(PyExc_RuntimeError, "Failed to read entry: " + error.message());
  std::sort(names.begin(), names.end());
  return string_list(names);
}

constexpr char DELETE_COLLECTION[] = "delete_collection";
constexpr Parameters<1> NAME_PARAMETERS{{{"name", true}}};
PyRef delete_collection(PyObject* self, const Arguments& args) {
  PyObject* name_object = args.get("name", extract_name);
  DatabaseState& parent = database_state(self);
  check_persistent(parent);
  check_name(name_object);
  const std::string name = extract_string(name_object);
  const std::string path = persistence::collection_path(parent.path, name);
  std::error_code error;
  if (!fs::exists(persistence::collection_main_file(parent.path, name), error)) {
    throw_value_error("Collection '" + name + "' not found");
  }
  // The collection's object may still be referenced elsewhere. Its store is
  // dropped first, so that it releases the files before they go and can
  // never write them again: a later flush through it would bring the
  // collection back.
  PyRef dropped;
  {
    std::unique_lock write(parent.collections_lock);
    if (auto cached = parent.collections_cache.find(name); cached != parent.collections_cache.end()) {
      dropped = std::move(cached->second);
      parent.collections_cache.erase(cached);
    }
  }
  if (dropped) {
    DatabaseLock& child = *database_state_even_closed(dropped.get()).inner;
    std::unique_lock write(child.lock);
    child.detach("Collection '" + name + "' has been deleted");
  }
  // Every file of the database goes, so that a collection created later
  // under the same name starts empty instead of picking up a stale log,
  // vector file, records snapshot or segments.
  try {
    persistence::remove_database(path);
  } catch (const ruvo::RuvoError& e) {
    throw_error(PyExc_RuntimeError, "Failed to delete collection: " + e.message());
  }
  return PyRef::borrow(Py_None);
}

}  // namespace

std::vector<PyMethodDef> collection_methods() {
  return {
      method_def<COLLECTION, COLLECTION_PARAMETERS, collection>(RUVONEX_DOC(
          "collection($self, name, embedding_fn=None)",
          "Create or get a named collection within this database.\n\n"
          "A collection is a database of its own under <path>/collections/<name>, with\n"
          "this database's dimension. Names are letters, digits and underscores.")),
      method_def<COLLECTIONS, NO_PARAMETERS, collections>(
          RUVONEX_DOC("collections($self)", "List all collections in this database.")),
      method_def<DELETE_COLLECTION, NAME_PARAMETERS, delete_collection>(RUVONEX_DOC(
          "delete_collection($self, name)", "Delete a collection from this database.")),
  };
}

}  // namespace ruvonex::python
