/*
 * Defines the constructors for errors that have only a message; they leave wrapped_ empty, so
 * wrapped() returns nullptr.
 */
#include "src/vector/error/store_error.h"

namespace ruvonex::vector::error {

StoreError::StoreError(const std::string& message) : std::runtime_error(message) {}

StoreError::StoreError(const char* message) : std::runtime_error(message) {}

}  // namespace ruvonex::vector::error
