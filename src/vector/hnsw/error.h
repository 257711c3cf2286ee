// The error of the HNSW layer.
//
// Every fallible operation of the engine throws an HNSWError whose what() is
// its display text, e.g. "Dimension mismatch: expected 128, got 3". Contract
// violations inside the layer (a node id out of range, a write to a mapped
// storage) throw the Internal kind, never abort: the engine runs inside a
// Python interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ruvonex::vector::hnsw::error {

class HNSWError : public std::runtime_error {
 public:
  enum class Kind {
    DimensionMismatch,
    VectorNotFound,
    NodeNotFound,
    InvalidLevel,
    EmptyIndex,
    InvalidSearchParams,
    InvalidVector,
    InvalidBatchSize,
    Storage,
    Serialization,
    Io,
    InvalidParams,
    Internal,
  };

  Kind kind() const noexcept { return kind_; }

  static HNSWError dimension_mismatch(std::size_t expected, std::size_t actual);
  static HNSWError vector_not_found(std::uint32_t id);
  static HNSWError node_not_found(std::uint32_t id);
  static HNSWError invalid_level(std::size_t level, std::size_t max_levels);
  static HNSWError empty_index();
  static HNSWError invalid_search_params(std::size_t k, std::size_t ef);
  static HNSWError invalid_vector();
  static HNSWError invalid_batch_size(std::size_t size);
  static HNSWError storage(std::string_view text);
  static HNSWError serialization(std::string_view text);
  static HNSWError io(std::string_view text);
  static HNSWError invalid_params(std::string_view text);
  static HNSWError internal(std::string_view text);

 private:
  HNSWError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

}  // namespace ruvonex::vector::hnsw::error

namespace ruvonex::vector::hnsw {
using error::HNSWError;
}
