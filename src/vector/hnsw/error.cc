/*
 * Builds the errors of the HNSW layer, pairing a kind that code can branch on with a finished
 * message for people. The class constructor is private, so outside code gets a new error through
 * these factories, which keeps each kind and its wording together. A factory only returns the
 * error; the call site has to throw it.
 */
#include "src/vector/hnsw/error.h"

#include <string>

namespace ruvonex::vector::hnsw::error {
namespace {
// 32-bit ids widen to size_t here, so one helper serves ids, sizes and levels.
std::string str(std::size_t v) { return std::to_string(v); }
}  // namespace

HNSWError HNSWError::dimension_mismatch(std::size_t expected, std::size_t actual) {
  return {Kind::DimensionMismatch,
          "Dimension mismatch: expected " + str(expected) + ", got " + str(actual)};
}
HNSWError HNSWError::vector_not_found(std::uint32_t id) {
  return {Kind::VectorNotFound, "Vector not found: id " + str(id)};
}
HNSWError HNSWError::node_not_found(std::uint32_t id) {
  return {Kind::NodeNotFound, "Node not found: id " + str(id)};
}
HNSWError HNSWError::invalid_level(std::size_t level, std::size_t max_levels) {
  return {Kind::InvalidLevel,
          "Invalid level: " + str(level) + " exceeds max_levels " + str(max_levels)};
}
HNSWError HNSWError::empty_index() { return {Kind::EmptyIndex, "Index is empty (no entry point)"}; }
// Nothing is checked here; the caller has already decided that the values are bad. k = 5 with ef =
// 3 gives "k=5, ef=3" followed by the rule.
HNSWError HNSWError::invalid_search_params(std::size_t k, std::size_t ef) {
  return {Kind::InvalidSearchParams, "Invalid search parameters: k=" + str(k) + ", ef=" + str(ef) +
                                         ". Requirements: k > 0, ef >= k"};
}
HNSWError HNSWError::invalid_vector() {
  return {Kind::InvalidVector, "Vector contains invalid values (NaN or Infinity)"};
}
HNSWError HNSWError::invalid_batch_size(std::size_t size) {
  return {Kind::InvalidBatchSize,
          "Invalid batch size: " + str(size) + ". Must be > 0 and < max_elements"};
}
// The text is copied into the message, so the view has to stay valid only for the duration of the
// call. The other factories taking a string_view do the same.
HNSWError HNSWError::storage(std::string_view text) {
  return {Kind::Storage, "Storage error: " + std::string(text)};
}
HNSWError HNSWError::serialization(std::string_view text) {
  return {Kind::Serialization, "Serialization error: " + std::string(text)};
}
HNSWError HNSWError::io(std::string_view text) { return {Kind::Io, "IO error: " + std::string(text)}; }
HNSWError HNSWError::invalid_params(std::string_view text) {
  return {Kind::InvalidParams, "Invalid parameters: " + std::string(text)};
}
HNSWError HNSWError::internal(std::string_view text) {
  return {Kind::Internal, "Internal error: " + std::string(text)};
}

}  // namespace ruvonex::vector::hnsw::error
