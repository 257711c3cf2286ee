/*
 * Turns NumPy arrays into vectors of floats in two steps: float32_array_view checks rank, dtype
 * and layout and borrows the buffer, then a copy function reads it. A strided array still gets a
 * view, so callers must look at its layout before copying: the copy functions throw on it. The
 * NumPy C API is imported on the first call that finds NumPy loaded, and a static flag remembers
 * that.
 */
#include "python/src/numpy_arrays.h"

#include <cstring>
#include <stdexcept>

#include "python/src/errors.h"
#include "python/src/py_ref.h"

// The C API table lives in this file alone.
#define PY_ARRAY_UNIQUE_SYMBOL ruvonex_numpy_api
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

namespace ruvonex::python::numpy {

namespace {

// Whether NumPy is loaded, with its C API imported on the first yes. Runs
// with the interpreter lock held, which orders the first call.
bool numpy_loaded() {
  static bool api_imported = false;
  if (api_imported) return true;
  PyRef name = PyRef::check(PyUnicode_FromString("numpy"));
  PyRef module = PyRef::steal(PyImport_GetModule(name.get()));
  // Null without a pending error means that NumPy is not in sys.modules; null with one is a failed
  // lookup.
  if (!module) {
    if (PyErr_Occurred()) throw_python_error();
    return false;
  }
  if (_import_array() < 0) throw_python_error();
  // Set only after a successful import, so a failed one is tried again on the next call.
  api_imported = true;
  return true;
}

float read_float(const std::byte* at) {
  float value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Row r of a contiguous array, its cols values written to out.
void read_row(const Float32ArrayView& view, std::size_t r, float* out) {
  if (view.layout == Layout::RowMajor) {
    if (view.cols != 0) std::memcpy(out, view.data + r * view.cols * sizeof(float), view.cols * sizeof(float));
  } else {
    for (std::size_t c = 0; c < view.cols; ++c) {
      // In a 2 × 3 column-major array, row 1, column 2 is element 2 * 2 + 1 = 5, at byte 20.
      out[c] = read_float(view.data + (c * view.rows + r) * sizeof(float));
    }
  }
}

}  // namespace

std::optional<Float32ArrayView> float32_array_view(PyObject* object, int ndim) {
  if (!numpy_loaded() || !PyArray_Check(object)) return std::nullopt;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_NDIM(array) != ndim) return std::nullopt;
  PyArray_Descr* dtype = PyArray_DESCR(array);
  // A byte-swapped float32 has the same type number, so the byte order needs its own check.
  if (dtype->type_num != NPY_FLOAT32 || !PyArray_ISNBO(dtype->byteorder)) return std::nullopt;

  Float32ArrayView view;
  view.data = static_cast<const std::byte*>(PyArray_DATA(array));
  const npy_intp* shape = PyArray_DIMS(array);
  view.rows = ndim == 2 ? static_cast<std::size_t>(shape[0]) : 1;
  view.cols = static_cast<std::size_t>(shape[ndim - 1]);
  // A contiguous 1-D array is both C and F contiguous; testing C first makes it RowMajor.
  if (PyArray_IS_C_CONTIGUOUS(array)) {
    view.layout = Layout::RowMajor;
  } else if (PyArray_IS_F_CONTIGUOUS(array)) {
    view.layout = Layout::ColumnMajor;
  }
  return view;
}

std::vector<std::vector<float>> copy_rows(const Float32ArrayView& view) {
  if (view.layout == Layout::Strided) throw std::logic_error("copy_rows of a strided array");
  std::vector<std::vector<float>> rows(view.rows, std::vector<float>(view.cols));
  for (std::size_t r = 0; r < view.rows; ++r) read_row(view, r, rows[r].data());
  return rows;
}

std::vector<float> copy_matrix(const Float32ArrayView& view) {
  if (view.layout == Layout::Strided) throw std::logic_error("copy_matrix of a strided array");
  if (view.layout == Layout::RowMajor) return copy_vector(view);
  std::vector<float> values(view.rows * view.cols);
  for (std::size_t r = 0; r < view.rows; ++r) read_row(view, r, values.data() + r * view.cols);
  return values;
}

std::vector<float> copy_vector(const Float32ArrayView& view) {
  if (view.layout == Layout::Strided) throw std::logic_error("copy_vector of a strided array");
  std::vector<float> values(view.rows * view.cols);
  // An empty vector's data() may be null, which memcpy must not be given.
  if (!values.empty()) std::memcpy(values.data(), view.data, values.size() * sizeof(float));
  return values;
}

}  // namespace ruvonex::python::numpy
