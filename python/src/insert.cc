// VectorDatabase.set: every way records enter a database.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/extract.h"
#include "python/src/gil.h"
#include "python/src/numpy_arrays.h"
#include "python/src/parsing.h"

namespace ruvonex::python {

namespace {

using types::JsonValue;
using vector::store::BatchItem;

constexpr const char* NO_EMBEDDING_FN =
    "No embedding function configured. Pass embedding_fn to open() or provide vectors directly.";

PyObject* require_embedding_fn(const DatabaseState& state) {
  if (!state.embedding_fn) throw_value_error(NO_EMBEDDING_FN);
  return state.embedding_fn.get();
}

// The batch insert step: the store's batch insert without the interpreter
// lock; returns the number of slots written.
PyRef insert_batch(DatabaseState& state, std::vector<BatchItem> batch) {
  const std::size_t written = without_gil([&] {
    std::unique_lock write(state.inner->lock);
    return state.inner->store().set_batch(std::move(batch)).size();
  });
  return PyRef::check(PyLong_FromSize_t(written));
}

// The store's batch insert over rows the caller's array keeps. The array
// stays referenced by the call's arguments while the store runs without the
// interpreter lock, so NumPy refuses to resize it meanwhile.
PyRef insert_borrowed_batch(DatabaseState& state, std::vector<vector::store::BorrowedBatchItem> batch) {
  const std::size_t written = without_gil([&] {
    std::unique_lock write(state.inner->lock);
    return state.inner->store().set_batch_borrowed(std::move(batch)).size();
  });
  return PyRef::check(PyLong_FromSize_t(written));
}

// `vectors` as a matrix whose rows the store can read in place: a 2-D
// native float32 array, row-major and aligned for float.
std::optional<numpy::Float32ArrayView> readable_in_place(PyObject* vectors) {
  std::optional<numpy::Float32ArrayView> view = numpy::float32_array_view(vectors, 2);
  if (!view || view->layout != numpy::Layout::RowMajor ||
      reinterpret_cast<std::uintptr_t>(view->data) % alignof(float) != 0) {
    return std::nullopt;
  }
  return view;
}

PyRef set_single(DatabaseState& state, std::string id, const Arguments& args) {
  std::optional<std::vector<float>> vector = args.get_optional("vector", extract_float_list);
  const std::optional<std::string> document = args.get_optional("document", extract_string);
  PyObject* metadata = args.get_optional("metadata", extract_dict).value_or(nullptr);
  if (vector && document) throw_value_error("Cannot provide both vector and document");
  if (document) vector = conversions::embed_one(require_embedding_fn(state), *document);
  if (!vector) throw_value_error("vector or document required when id is a string");
  JsonValue converted =
      metadata != nullptr ? conversions::pyobject_to_json(metadata) : JsonValue::empty_object();
  // Without the interpreter lock and with the database lock shared: the
  // store takes concurrent single inserts, so threads inserting at once
  // share the log's syncs, and other threads run while this one waits for
  // its sync.
  without_gil([&] {
    std::shared_lock insert(state.inner->lock);
    state.inner->store().set(id, std::move(*vector), std::move(converted));
  });
  return PyRef::check(PyLong_FromLong(1));
}

// A list in which some item carries text: the full-text index is created
// when missing, then the store checks every item in list order and inserts
// them together, each logged with its text, the log synced once. The first
// item refused cuts the list: the items before it are inserted and durable
// when its error is raised, it and the later ones are not.
PyRef insert_items_with_text(DatabaseState& state, std::vector<parsing::ParsedItem> items) {
  std::vector<vector::store::TextBatchItem> batch;
  batch.reserve(items.size());
  for (parsing::ParsedItem& item : items) {
    batch.push_back({std::move(item.id), std::move(item.vector), std::move(item.metadata), std::move(item.text)});
  }
  const std::size_t written = without_gil([&] {
    std::unique_lock write(state.inner->lock);
    vector::store::VectorStore& store = state.inner->store();
    if (!store.has_text_search()) store.enable_text_search();
    return store.set_items(batch);
  });
  return PyRef::check(PyLong_FromSize_t(written));
}

PyRef set_items(DatabaseState& state, PyObject* list) {
  std::vector<parsing::ParsedItem> items = parsing::parse_batch_items_with_text(list);
  const std::vector<std::string> documents = parsing::documents_to_embed(items);
  if (!documents.empty()) {
    parsing::assign_embedded_vectors(
        items, conversions::call_embedding_fn(require_embedding_fn(state), documents));
  }
  const bool has_text = std::any_of(items.begin(), items.end(),
                                    [](const parsing::ParsedItem& item) { return item.text.has_value(); });
  if (has_text) return insert_items_with_text(state, std::move(items));
  std::vector<BatchItem> batch;
  batch.reserve(items.size());
  for (parsing::ParsedItem& item : items) {
    batch.push_back({std::move(item.id), std::move(item.vector), std::move(item.metadata)});
  }
  return insert_batch(state, std::move(batch));
}

// Each item through the store's multi-vector insert, in list order; the
// first error stops the loop and the items before it stay stored.
PyRef set_multi_vector_items(DatabaseState& state, PyObject* list) {
  std::vector<parsing::ParsedMultiVecItem> items = parsing::parse_multi_vec_items(list);
  without_gil([&] {
    std::unique_lock write(state.inner->lock);
    for (parsing::ParsedMultiVecItem& item : items) {
      state.inner->store().store(item.id, item.vectors, std::move(item.metadata));
    }
  });
  return PyRef::check(PyLong_FromSize_t(items.size()));
}

constexpr char SET[] = "set";
constexpr Parameters<8> SET_PARAMETERS{{{"id_or_items"},
                                        {"vector"},
                                        {"metadata"},
                                        {"ids", false, true},
                                        {"vectors", false, true},
                                        {"metadatas", false, true},
                                        {"document", false, true},
                                        {"documents", false, true}}};
PyRef set(PyObject* self, const Arguments& args) {
  DatabaseState& state = database_state(self);
  std::optional<std::vector<std::string>> ids = args.get_optional("ids", extract_string_list);
  // With ids, a float32 matrix is read where it lies rather than copied row
  // by row: the batch then holds one copy of each vector (the table's) while
  // the index is built.
  PyObject* vectors_given = args.object_unless_none("vectors");
  const std::optional<numpy::Float32ArrayView> matrix =
      ids && vectors_given != nullptr ? readable_in_place(vectors_given) : std::nullopt;
  std::optional<std::vector<std::vector<float>>> vectors =
      matrix ? std::nullopt : args.get_optional("vectors", extract_float_lists);
  PyObject* metadatas = args.get_optional("metadatas", extract_list).value_or(nullptr);
  std::optional<std::vector<std::string>> documents =
      args.get_optional("documents", extract_string_list);

  if (ids && documents) {
    parsing::check_same_length(ids->size(), documents->size(), "documents");
    if (vectors || matrix) throw_value_error("Cannot provide both vectors and documents");
    auto embedded = conversions::call_embedding_fn(require_embedding_fn(state), *documents);
    return insert_batch(state,
                        parsing::build_batch(std::move(*ids), std::move(embedded), metadatas));
  }
  // The batches are built in statements of their own: the id lists they
  // are built from, arguments of those calls, would otherwise live on
  // through the insert.
  if (ids && matrix) {
    parsing::check_same_length(ids->size(), matrix->rows, "vectors");
    std::vector<vector::store::BorrowedBatchItem> batch = parsing::build_borrowed_batch(
        std::move(*ids), reinterpret_cast<const float*>(matrix->data), matrix->cols, metadatas);
    return insert_borrowed_batch(state, std::move(batch));
  }
  if (ids && vectors) {
    parsing::check_same_length(ids->size(), vectors->size(), "vectors");
    std::vector<BatchItem> batch = parsing::build_batch(std::move(*ids), std::move(*vectors), metadatas);
    return insert_batch(state, std::move(batch));
  }
  if (PyObject* first = args.object_unless_none("id_or_items")) {
    if (is_string(first)) return set_single(state, extract_string(first), args);
    if (PyList_Check(first)) {
      return state.is_multi_vector ? set_multi_vector_items(state, first)
                                   : set_items(state, first);
    }
    throw_value_error("First argument must be a string (id) or list of dicts");
  }
  throw_value_error("set() requires either (id, vector) or a list of items or (ids=, vectors=)");
}

}  // namespace

std::vector<PyMethodDef> insert_methods() {
  return {method_def<SET, SET_PARAMETERS, set>(RUVONEX_DOC(
      "set($self, id_or_items=None, vector=None, metadata=None, *, ids=None, vectors=None, "
      "metadatas=None, document=None, documents=None)",
      "Insert or replace records; returns the number of records written.\n\n"
      "Forms:\n"
      "    db.set(\"id\", vector, {\"k\": 1})         one record\n"
      "    db.set(\"id\", document=\"text\")           embedded by embedding_fn\n"
      "    db.set([{\"id\": ..., \"vector\": ..., \"metadata\": ...}, ...])\n"
      "    db.set(ids=[...], vectors=[...], metadatas=[...])\n"
      "    db.set(ids=[...], documents=[...], metadatas=[...])\n"
      "An item may carry \"text\" for full-text search: it is indexed and copied\n"
      "into the metadata under \"text\", and the first such item creates the\n"
      "full-text index. Metadata left out is stored as an empty dict. Documents\n"
      "are embedded, never stored."))};
}

}  // namespace ruvonex::python
