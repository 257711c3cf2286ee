/*
 * Converts Python embedding results and query objects into C++ float vectors. Each reader first
 * asks for a float32 numpy view of the rank it needs, copies it when it is contiguous, and falls
 * back to Python lists only when there is no such view. A strided array is refused at once and
 * never reaches the list path. Embedding results must also hold one vector per document.
 */
#include <string>
#include <utility>
#include <vector>

#include "python/src/conversions.h"
#include "python/src/extract.h"
#include "python/src/numpy_arrays.h"

namespace ruvonex::python::conversions {

namespace {

std::string count_mismatch(std::size_t vectors, std::size_t documents) {
  return "embedding_fn returned " + std::to_string(vectors) + " vectors for " +
         std::to_string(documents) + " documents";
}

// Runs convert(); when it fails for any reason, drops that error and raises
// ValueError `message` instead.
template <typename Convert>
auto or_value_error(const char* message, Convert convert) {
  try {
    // Only PythonError is replaced; a C++ exception such as std::bad_alloc passes through
    // unchanged.
    return convert();
  } catch (const PythonError&) {
    PyErr_Clear();
    throw_value_error(message);
  }
}

}  // namespace

std::vector<std::vector<float>> call_embedding_fn(PyObject* function,
                                                  std::span<const std::string> documents) {
  PyRef texts = PyRef::check(PyList_New(static_cast<Py_ssize_t>(documents.size())));
  for (std::size_t i = 0; i < documents.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, so release() gives it up. If py_str throws midway,
    // the slots still unset are null, which freeing the list tolerates.
    PyList_SET_ITEM(texts.get(), static_cast<Py_ssize_t>(i), py_str(documents[i]).release());
  }
  PyRef result = PyRef::check(PyObject_CallOneArg(function, texts.get()));

  if (auto view = numpy::float32_array_view(result.get(), 2)) {
    // The count is compared before the layout, so a strided array with 2 rows for 3 documents
    // reports the mismatch.
    if (view->rows != documents.size()) {
      throw_value_error(count_mismatch(view->rows, documents.size()));
    }
    if (view->layout == numpy::Layout::Strided) {
      throw_value_error("embedding_fn returned non-contiguous array");
    }
    return numpy::copy_rows(*view);
  }
  auto vectors = or_value_error("embedding_fn must return a 2D numpy array or list of lists of floats",
                                [&] { return extract_float_lists(result.get()); });
  if (vectors.size() != documents.size()) {
    throw_value_error(count_mismatch(vectors.size(), documents.size()));
  }
  return vectors;
}

std::vector<float> embed_one(PyObject* function, std::string text) {
  const std::vector<std::string> documents{std::move(text)};
  // One vector per document, or call_embedding_fn has raised.
  return std::move(call_embedding_fn(function, documents).front());
}

std::vector<float> extract_query_vector(PyObject* object) {
  if (auto view = numpy::float32_array_view(object, 1)) {
    if (view->layout == numpy::Layout::Strided) {
      throw_value_error("Invalid numpy array: The given array is not contiguous");
    }
    return numpy::copy_vector(*view);
  }
  return or_value_error("query must be a list of floats or 1D numpy array (dtype=float32)",
                        [&] { return extract_float_list(object); });
}

std::vector<std::vector<float>> extract_multi_vector_query(PyObject* object) {
  if (auto view = numpy::float32_array_view(object, 2)) {
    if (view->layout == numpy::Layout::Strided) throw_value_error("2D array must be contiguous");
    return numpy::copy_rows(*view);
  }
  // Only real lists get here; a tuple is refused below. Errors from the list conversion keep their
  // own message, unlike in extract_query_vector.
  if (PyList_Check(object)) return extract_float_lists(object);
  throw_value_error("multi-vector query must be a 2D numpy array or list of lists");
}

}  // namespace ruvonex::python::conversions
