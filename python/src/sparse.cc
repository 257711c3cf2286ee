/*
 * Turns a Python dict, or a sequence with separate weights, into dimension and weight pairs, and
 * leaves it to from_pairs to make the sorted vector without repeats.
 */
#include "python/src/sparse.h"

#include <cstdint>
#include <string>
#include <utility>

#include "python/src/dict_items.h"
#include "python/src/errors.h"
#include "python/src/extract.h"

namespace ruvonex::python::sparse {

vector::sparse::SparseVector parse_sparse_vector(PyObject* indices_or_dict,
                                                 const std::optional<std::vector<float>>& values) {
  std::vector<std::pair<std::uint32_t, float>> pairs;
  if (PyDict_Check(indices_or_dict)) {
    for_each_dict_item(indices_or_dict, [&](PyObject* key, PyObject* weight) {
      // Read in its own statement so that a bad key is reported before a bad weight; as arguments
      // of one call the two could be read in either order.
      const std::uint32_t index = extract_u32(key);
      pairs.emplace_back(index, extract_float(weight));
    });
  } else {
    const std::vector<std::uint32_t> indices = extract_u32_list(indices_or_dict);
    if (!values) {
      throw_value_error(
          "values required when indices is a list. Use set_sparse(id, indices, values, metadata) "
          "or set_sparse(id, {dim: weight}, metadata)");
    }
    // Without this check the loop below could read past the end of a shorter values.
    if (indices.size() != values->size()) {
      throw_value_error("indices and values must have the same length: " +
                        std::to_string(indices.size()) + " vs " + std::to_string(values->size()));
    }
    pairs.reserve(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) pairs.emplace_back(indices[i], (*values)[i]);
  }
  return vector::sparse::SparseVector::from_pairs(std::move(pairs));
}

}  // namespace ruvonex::python::sparse
