/*
 * Sorts loosely typed Python arguments into C++ settings, throwing as soon as a value does not
 * fit. Both parsers settle null and None first, then bool, and only then look at the richer form,
 * a str or a dict. The str form is compared through the ASCII lowering defined here.
 */
#include <string>

#include "python/src/conversions.h"
#include "python/src/dict_items.h"
#include "python/src/extract.h"

namespace ruvonex::python::conversions {

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Bytes outside 'A' to 'Z' stay as they are, so multi-byte UTF-8 text passes through intact
    // whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool parse_quantization(PyObject* quantization) {
  if (quantization == nullptr || quantization == Py_None) return false;
  if (PyBool_Check(quantization)) return quantization == Py_True;
  if (is_string(quantization)) {
    // Kept beside the lowered copy because the error quotes the caller's spelling: 'INT8' is
    // reported as 'INT8'.
    const std::string_view mode = extract_string_view(quantization);
    const std::string lower = ascii_lower(mode);
    if (lower == "sq8" || lower == "scalar") return true;
    throw_value_error("Unknown quantization mode: '" + std::string(mode) + "'. Valid: True, 'sq8'");
  }
  throw_value_error("quantization must be True, False, or 'sq8'");
}

std::optional<vector::muvera::MultiVectorConfig> parse_multi_vector(PyObject* multi_vector) {
  if (multi_vector == nullptr || multi_vector == Py_None) return std::nullopt;
  if (PyBool_Check(multi_vector)) {
    if (multi_vector == Py_False) return std::nullopt;
    return vector::muvera::MultiVectorConfig{};
  }
  if (!PyDict_Check(multi_vector)) {
    throw_value_error(
        "multi_vector must be True, False, or dict with {repetitions, partition_bits, d_proj, "
        "pool_factor}");
  }
  vector::muvera::MultiVectorConfig config;
  if (PyRef value = dict_get(multi_vector, "repetitions")) config.repetitions = extract_u8(value.get());
  if (PyRef value = dict_get(multi_vector, "partition_bits")) {
    config.partition_bits = extract_u8(value.get());
  }
  if (PyRef value = dict_get(multi_vector, "seed")) config.seed = extract_u64(value.get());
  if (PyRef value = dict_get(multi_vector, "d_proj")) {
    // None differs from a missing key here: it clears the default projection, while a missing key
    // keeps it.
    config.d_proj = value.get() == Py_None ? std::nullopt
                                           : std::optional<std::uint8_t>(extract_u8(value.get()));
  }
  if (PyRef value = dict_get(multi_vector, "pool_factor"); value && value.get() != Py_None) {
    config.pool_factor = extract_u8(value.get());
  }
  return config;
}

}  // namespace ruvonex::python::conversions
