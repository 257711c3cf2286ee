#include <array>

#include "python/src/conversions.h"

namespace ruvonex::python::conversions {

namespace {

// The phrases by which the core reports a bad argument rather than a failure.
constexpr std::array<std::string_view, 8> VALUE_ERROR_PHRASES = {
    "dimension", "not found",    "does not exist",  "k=0",
    "Requirement: k > 0", "zero vector", "NaN or Infinity", "squared norm exceeds",
};

}  // namespace

PyObject* error_type_for(std::string_view message) noexcept {
  for (std::string_view phrase : VALUE_ERROR_PHRASES) {
    if (message.find(phrase) != std::string_view::npos) return PyExc_ValueError;
  }
  return PyExc_RuntimeError;
}

void convert_error(const std::exception& error) noexcept {
  const char* message = error.what();
  PyErr_SetString(error_type_for(message), message);
}

}  // namespace ruvonex::python::conversions
