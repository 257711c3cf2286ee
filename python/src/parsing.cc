/*
 * Turns Python item dicts and keyword arguments into C++ records and store batches. List input
 * goes through one shared loop that hands each element to a parser for single-vector or
 * multi-vector items. Items that carry a document leave that step without a vector: the caller
 * collects their documents, has them embedded and passes the results back in the same order, so
 * the items must not be reordered in between. The keyword forms skip the item dicts and pair ids,
 * vectors and metadata by position.
 */
#include "python/src/parsing.h"

#include <stdexcept>
#include <utility>

#include "python/src/conversions.h"
#include "python/src/dict_items.h"
#include "python/src/errors.h"
#include "python/src/extract.h"
#include "python/src/py_ref.h"

namespace ruvonex::python::parsing {

namespace {

using types::JsonValue;

// `text` brings its own separator: ": 'text' must be a string" gives "Item 'a': 'text' must be a
// string", while a text starting with a space reads on as one sentence.
std::string item_message(const std::string& id, const char* text) {
  return "Item '" + id + "'" + text;
}

// Checks that element i is a dict with an "id", and returns the id.
std::string item_id(PyObject* element, Py_ssize_t i) {
  if (!PyDict_Check(element)) {
    throw_value_error("Item at index " + std::to_string(i) + " must be a dict");
  }
  PyRef id = dict_get(element, "id");
  if (!id) throw_value_error("Item at index " + std::to_string(i) + " missing 'id' field");
  return extract_string(id.get());
}

// A missing key and a None value differ: without "metadata" the result is an empty object, while
// None is converted and becomes JSON null.
JsonValue item_metadata(PyObject* element) {
  PyRef metadata = dict_get(element, "metadata");
  return metadata ? conversions::pyobject_to_json(metadata.get()) : JsonValue::empty_object();
}

// Calls parse(element, i) for each element of a list, reading its length
// again at every step.
template <typename Item, typename Parse>
std::vector<Item> parse_list(PyObject* list, Parse parse) {
  std::vector<Item> items;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    // The list may lose its own reference to the element while parse runs, so the loop holds one
    // until the item is done.
    const PyRef element = PyRef::borrow(PyList_GET_ITEM(list, i));
    items.push_back(parse(element.get(), i));
  }
  return items;
}

ParsedItem parse_item(PyObject* element, Py_ssize_t i) {
  ParsedItem item;
  item.id = item_id(element, i);

  PyRef document = dict_get(element, "document");
  if (document) {
    if (!is_string(document.get())) {
      throw_value_error(item_message(item.id, ": 'document' must be a string"));
    }
    item.document = extract_string(document.get());
  }
  PyRef vector = dict_get(element, "vector");
  // Presence of the keys decides, not their values: {'vector': None, 'document': 'd'} is refused
  // here as having both, before the None is looked at.
  if (vector && document) {
    throw_value_error(item_message(
        item.id, ": cannot have both 'vector' and 'document' - use one or the other"));
  }
  if (vector) {
    item.vector = extract_float_list(vector.get());
  } else if (!document) {
    throw_value_error(item_message(item.id, " must have either 'vector' or 'document' field"));
  }

  item.metadata = item_metadata(element);

  if (PyRef text = dict_get(element, "text")) {
    if (!is_string(text.get())) {
      throw_value_error(item_message(item.id, ": 'text' must be a string"));
    }
    item.text = extract_string(text.get());
    // Only an object can take the extra member. With metadata such as [1, 2] or None the text
    // stays in item.text alone and the metadata is left as it is.
    if (auto* members = item.metadata.is_object() ? &item.metadata.as_object() : nullptr) {
      if (members->contains("text")) {
        throw_value_error(item_message(
            item.id, ": cannot have both 'text' field and 'metadata.text' - use one or the other"));
      }
      members->emplace("text", JsonValue(*item.text));
    }
  }
  return item;
}

ParsedMultiVecItem parse_multi_vec_item(PyObject* element, Py_ssize_t i) {
  ParsedMultiVecItem item;
  item.id = item_id(element, i);
  PyRef vectors = dict_get(element, "vectors");
  if (!vectors) {
    throw_value_error(item_message(item.id, " missing 'vectors' field (multi-vector store)"));
  }
  item.vectors = conversions::extract_multi_vector_query(vectors.get());
  // An empty list gets through the conversion, so this check is what keeps the promise that
  // `vectors` holds at least one row.
  if (item.vectors.empty()) {
    throw_value_error(item_message(item.id, ": 'vectors' must not be empty"));
  }
  item.metadata = item_metadata(element);
  return item;
}

}  // namespace

std::vector<ParsedItem> parse_batch_items_with_text(PyObject* list) {
  return parse_list<ParsedItem>(list, parse_item);
}

std::vector<ParsedMultiVecItem> parse_multi_vec_items(PyObject* list) {
  return parse_list<ParsedMultiVecItem>(list, parse_multi_vec_item);
}

std::vector<std::string> documents_to_embed(const std::vector<ParsedItem>& items) {
  std::vector<std::string> documents;
  for (const ParsedItem& item : items) {
    if (item.document) documents.push_back(*item.document);
  }
  return documents;
}

void assign_embedded_vectors(std::vector<ParsedItem>& items,
                             std::vector<std::vector<float>> vectors) {
  // `next` moves only on items with a document. For a document, a plain vector and a document with
  // two embedded vectors, the first item takes vector 0, the second is skipped and the third takes
  // vector 1.
  std::size_t next = 0;
  for (ParsedItem& item : items) {
    if (!item.document) continue;
    if (next == vectors.size()) throw std::logic_error("fewer embedded vectors than documents");
    item.vector = std::move(vectors[next++]);
  }
  if (next != vectors.size()) throw std::logic_error("more embedded vectors than documents");
}

void check_same_length(std::size_t ids, std::size_t others, const char* others_name) {
  if (ids != others) {
    throw_value_error("ids and " + std::string(others_name) + " must have same length: " +
                      std::to_string(ids) + " vs " + std::to_string(others));
  }
}

namespace {

// Metadata i of the keyword forms: element i of `metadatas` converted, or
// an empty object past its end or without the list.
JsonValue metadata_at(PyObject* metadatas, std::size_t i) {
  if (metadatas == nullptr || static_cast<Py_ssize_t>(i) >= PyList_GET_SIZE(metadatas)) {
    return JsonValue::empty_object();
  }
  const PyRef element = PyRef::borrow(PyList_GET_ITEM(metadatas, static_cast<Py_ssize_t>(i)));
  return conversions::pyobject_to_json(element.get());
}

}  // namespace

std::vector<vector::store::BatchItem> build_batch(std::vector<std::string> ids,
                                    std::vector<std::vector<float>> vectors, PyObject* metadatas) {
  if (ids.size() != vectors.size()) throw std::logic_error("build_batch: one vector per id");
  std::vector<vector::store::BatchItem> batch;
  batch.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    batch.push_back(vector::store::BatchItem{std::move(ids[i]), std::move(vectors[i]),
                                             metadata_at(metadatas, i)});
  }
  return batch;
}

std::vector<vector::store::BorrowedBatchItem> build_borrowed_batch(std::vector<std::string> ids,
                                                                   const float* values,
                                                                   std::size_t dimensions,
                                                                   PyObject* metadatas) {
  std::vector<vector::store::BorrowedBatchItem> batch;
  batch.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Each entry views its row in place: with 3 dimensions, entry 2 covers values[6] to values[8].
    // `values` must therefore outlive the batch, and its length of ids.size() * dimensions cannot
    // be checked here.
    batch.push_back(vector::store::BorrowedBatchItem{
        std::move(ids[i]), {values + i * dimensions, dimensions}, metadata_at(metadatas, i)});
  }
  return batch;
}

}  // namespace ruvonex::python::parsing
