// Reading NumPy float32 arrays without a call per element.
//
// NumPy is optional at run time: while no code of the process has imported
// it, no object can be an array, and these functions answer "not an array"
// without importing it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace ruvonex::python::numpy {

enum class Layout { RowMajor, ColumnMajor, Strided };

// A borrowed view of an array of native-endian float32 values with one or two
// dimensions. It is valid while the caller holds the array and the
// interpreter lock, and nobody resizes the array.
struct Float32ArrayView {
  const std::byte* data = nullptr;  // the first element; possibly unaligned
  std::size_t rows = 0;             // the first extent of a 2-D array; 1 for a 1-D array
  std::size_t cols = 0;             // the second extent, or the length of a 1-D array
  Layout layout = Layout::Strided;  // Strided: neither row- nor column-major contiguous
};

// The view of `object` when it is a NumPy array with exactly `ndim` (1 or 2)
// dimensions and a dtype equivalent to native float32, else nothing. Throws
// PythonError when NumPy's C API cannot be loaded.
std::optional<Float32ArrayView> float32_array_view(PyObject* object, int ndim);

// Copies of the rows (in row order, whatever the memory order) and of a 1-D
// array's elements. Both require a contiguous layout (not Strided).
std::vector<std::vector<float>> copy_rows(const Float32ArrayView& view);
std::vector<float> copy_vector(const Float32ArrayView& view);
// The rows of a 2-D array (contiguous, not Strided) one after another, in
// row order whatever the memory order: rows × cols values in one buffer.
std::vector<float> copy_matrix(const Float32ArrayView& view);

}  // namespace ruvonex::python::numpy
