// The records that VectorDatabase.set reads from its Python arguments.
//
// Parsing runs with the interpreter lock held and before anything is
// written; the first bad item ends it with PythonError. Vector lengths are
// not checked here: the store checks them against its dimension.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "src/types/json_value.h"
#include "src/vector/store/vector_store.h"

namespace ruvonex::python::parsing {

// One item dict of a single-vector database: {"id", "vector" | "document",
// "metadata", "text"}. Exactly one of a non-empty vector source and a
// document was given; with a document, `vector` stays empty until
// assign_embedded_vectors fills it.
struct ParsedItem {
  std::string id;
  std::vector<float> vector;
  types::JsonValue metadata;  // an empty object when the item has none
  std::optional<std::string> text;      // for the full-text index; also in metadata["text"]
  std::optional<std::string> document;  // to be embedded; never stored
};

// One item dict of a multi-vector database: {"id", "vectors", "metadata"}.
struct ParsedMultiVecItem {
  std::string id;
  std::vector<std::vector<float>> vectors;  // never empty
  types::JsonValue metadata;                // an empty object when the item has none
};

// Parse a list (subclasses included) of item dicts, in list order.
std::vector<ParsedItem> parse_batch_items_with_text(PyObject* list);
std::vector<ParsedMultiVecItem> parse_multi_vec_items(PyObject* list);

// The documents of the items that carry one, in list order: the one list
// given to the embedding function.
std::vector<std::string> documents_to_embed(const std::vector<ParsedItem>& items);
// Gives the j-th vector to the j-th item that carries a document; `vectors`
// holds one vector per such item.
void assign_embedded_vectors(std::vector<ParsedItem>& items,
                             std::vector<std::vector<float>> vectors);

// ValueError "ids and {others_name} must have same length: {} vs {}" unless
// the counts agree.
void check_same_length(std::size_t ids, std::size_t others, const char* others_name);

// The keyword forms' batch: entry i is (ids[i], vectors[i], metadata i),
// where metadata i converts element i of `metadatas` (a list, or null when
// not given) and is an empty object past its end. `vectors` holds one vector
// per id.
std::vector<vector::store::BatchItem> build_batch(std::vector<std::string> ids,
                                    std::vector<std::vector<float>> vectors, PyObject* metadatas);

// build_batch over vectors the caller keeps: entry i borrows row i of the
// row-major matrix `values` of `ids.size()` rows of `dimensions` floats.
std::vector<vector::store::BorrowedBatchItem> build_borrowed_batch(std::vector<std::string> ids,
                                                                   const float* values,
                                                                   std::size_t dimensions,
                                                                   PyObject* metadatas);

}  // namespace ruvonex::python::parsing
