// Reads the .npy arrays of the benchmark data (version 1.0 headers,
// little-endian float32 or int32, C order, two dimensions).
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace ruvonex::bench {

// Loads a two-dimensional array file into one contiguous row-major vector and hands out rows as
// pointers into it. Such a pointer lasts only while the matrix lives and its data is not resized,
// and the row index is not checked.
template <class T>
struct NpyMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<T> data;
  const T* row(std::size_t i) const { return data.data() + i * cols; }
};

template <class T>
NpyMatrix<T> read_npy(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  char magic[8];
  in.read(magic, 8);
  // Reading eight bytes also consumes the two version bytes, leaving the stream at the header
  // length.
  if (!in || std::memcmp(magic, "\x93NUMPY", 6) != 0) throw std::runtime_error("not a .npy file: " + path);
  std::uint16_t header_len = 0;
  // The length is copied in host byte order, which assumes a little-endian machine.
  in.read(reinterpret_cast<char*>(&header_len), 2);
  std::string header(header_len, '\0');
  in.read(header.data(), header_len);
  // T must be four bytes wide to agree with either type string.
  const char* want = std::is_floating_point_v<T> ? "'<f4'" : "'<i4'";
  if (header.find(want) == std::string::npos || header.find("'fortran_order': False") == std::string::npos) {
    throw std::runtime_error("unexpected array type in " + path + ": " + header);
  }
  const auto open = header.find('(');
  const auto comma = header.find(',', open);
  const auto close = header.find(')', comma);
  NpyMatrix<T> m;
  // A shape of (1000, 100) gives 1000 rows and 100 columns; stoull skips the space after the
  // comma.
  m.rows = std::stoull(header.substr(open + 1, comma - open - 1));
  m.cols = std::stoull(header.substr(comma + 1, close - comma - 1));
  m.data.resize(m.rows * m.cols);
  in.read(reinterpret_cast<char*>(m.data.data()), static_cast<std::streamsize>(m.data.size() * sizeof(T)));
  // A short read sets the stream's fail state, so a partly filled matrix is never returned.
  if (!in) throw std::runtime_error("truncated " + path);
  return m;
}

}  // namespace ruvonex::bench
