// The text engine's errors in the store's terms: a StoreError carrying the
// engine error (or the engine's I/O error) with its text unchanged.
#pragma once

#include <utility>

#include "scrivel/common/io_error.h"
#include "scrivel/error/error.h"
#include "src/vector/error/store_error.h"

namespace ruvonex::text {

// Runs `call` and rethrows a ScrivelError or engine IoError as a StoreError
// that wraps it. Other exceptions pass unchanged.
template <typename Call>
decltype(auto) with_engine_errors(Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (const scrivel::error::ScrivelError& e) {
    throw vector::error::StoreError(e);
  } catch (const scrivel::common::IoError& e) {
    throw vector::error::StoreError(e);
  }
}

}  // namespace ruvonex::text
