// Test helper: the text of the StoreError an action throws.
#pragma once

#include <string>
#include <utility>

#include "src/base/base_testing.h"
#include "src/vector/error/store_error.h"

namespace ruvonex::vector::store::testing {

// The message of the StoreError that f throws, or "(no error)" when it
// returns normally.
template <typename F>
std::string error_of(F&& f) {
  return base::testing::error_of<StoreError>(std::forward<F>(f));
}

}  // namespace ruvonex::vector::store::testing
