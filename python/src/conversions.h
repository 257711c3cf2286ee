// Conversions between Python values and the store's values.
//
// Everything here runs with the interpreter lock held and reports failure by
// throwing PythonError with the Python error set (errors.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "python/src/errors.h"
#include "python/src/py_ref.h"
#include "src/types/json_value.h"
#include "src/types/metric.h"
#include "src/vector/muvera/config.h"

namespace ruvonex::python::conversions {

// Errors of the core. The exception type for a core error's message:
// ValueError when it contains one of "dimension", "not found", "does not
// exist", "k=0", "Requirement: k > 0", "zero vector" or "NaN or Infinity"
// (case-sensitive), RuntimeError otherwise.
PyObject* error_type_for(std::string_view message) noexcept;
// Sets that exception with the error's what() unchanged.
void convert_error(const std::exception& error) noexcept;

// JSON values. Containers nested deeper than types::MAX_JSON_DEPTH are
// refused with ValueError in both directions, so a list that contains itself
// fails instead of recursing forever.
//
// None, bool, str, int (up to the signed 64-bit range; beyond it through
// the double step), float (NaN and ±inf become null), dict with str keys and
// list (subclasses included); anything else raises ValueError "Unsupported
// type '{}' for metadata. Supported: str, int, float, bool, None, list, dict".
types::JsonValue pyobject_to_json(PyObject* object);
// Objects become dicts with their keys inserted in sorted order.
PyRef json_to_pyobject(const types::JsonValue& value);

// Search results. The score of a hit: 1/(1+d) for L2, 1−d for Cosine, −d for
// InnerProduct.
double distance_to_score(types::Metric metric, double distance);
// The result dicts of one list of hits: the keys and the dict that every
// result is copied from are looked up once for the list, not per hit.
class HitDicts {
 public:
  explicit HitDicts(types::Metric metric);
  // {"id", "distance", "score", "metadata"} in this order; a new dict, with
  // a new metadata object, each time.
  PyRef make(std::string_view id, float distance, const types::JsonValue& metadata) const;

 private:
  types::Metric metric_;
  PyObject* template_;  // the four keys in order, each holding None
  PyObject* id_key_;
  PyObject* distance_key_;
  PyObject* score_key_;
  PyObject* metadata_key_;
};

// HitDicts(metric).make(id, distance, metadata).
PyRef result_to_dict(std::string_view id, float distance, const types::JsonValue& metadata,
                     types::Metric metric);
// A list of result dicts, one per hit in order; a hit has the members id,
// distance and metadata.
template <typename Hits>
PyRef results_to_py(const Hits& hits, types::Metric metric) {
  const HitDicts dicts(metric);
  // Sized once and filled in place; a list left part-filled by an error is
  // released with its empty places, which the list's own release skips.
  PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(std::size(hits))));
  Py_ssize_t position = 0;
  for (const auto& hit : hits) {
    PyList_SET_ITEM(list.get(), position++, dicts.make(hit.id, hit.distance, hit.metadata).release());
  }
  return list;
}

// Vectors.
//
// Calls the embedding function with a list of the documents and returns one
// vector per document, read from a 2-D float32 array or a sequence of
// sequences of numbers. The function's own exception propagates unchanged.
std::vector<std::vector<float>> call_embedding_fn(PyObject* function,
                                                  std::span<const std::string> documents);
// The vector of one text: call_embedding_fn with the one-element list [text].
std::vector<float> embed_one(PyObject* function, std::string text);
// A query vector: a 1-D float32 array (contiguous) or any sequence of numbers.
std::vector<float> extract_query_vector(PyObject* object);
// Token vectors: a 2-D float32 array (row- or column-major) or a list of
// sequences of numbers.
std::vector<std::vector<float>> extract_multi_vector_query(PyObject* object);

// Arguments of open(); null stands for an argument left out.
//
// Names given to open() compare case-insensitively: ASCII letters lowered.
std::string ascii_lower(std::string_view text);
//
// quantization: None or left out → off; True/False; a str "sq8" or "scalar"
// in any case → on; another str raises ValueError "Unknown quantization
// mode: '{}'. Valid: True, 'sq8'", any other object ValueError "quantization
// must be True, False, or 'sq8'".
bool parse_quantization(PyObject* quantization);
// multi_vector: None, left out or False → none; True → the default
// configuration; a dict (subclasses included) → the defaults overridden by
// its "repetitions", "partition_bits", "seed", "d_proj" (None: no
// projection) and "pool_factor" (None: no pooling) entries, other keys
// ignored; anything else raises ValueError "multi_vector must be True,
// False, or dict with {repetitions, partition_bits, d_proj, pool_factor}".
std::optional<vector::muvera::MultiVectorConfig> parse_multi_vector(PyObject* multi_vector);

}  // namespace ruvonex::python::conversions
