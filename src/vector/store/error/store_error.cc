/*
 * Both constructors pass the text to std::runtime_error, which keeps it for what().
 */
#include "src/vector/store/error/store_error.h"

namespace ruvonex::vector::store::error {

StoreError::StoreError(const std::string& message) : std::runtime_error(message) {}

StoreError::StoreError(const char* message) : std::runtime_error(message) {}

}  // namespace ruvonex::vector::store::error
