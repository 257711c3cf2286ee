// StoreError: the one error type of the vector store.
//
// It carries a message, or wraps a lower error (an HNSWError, an I/O error,
// any std::exception): then what() is the lower error's text unchanged and
// the lower error stays reachable through wrapped() and wrapped_as<E>().
#pragma once

#include <concepts>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace ruvonex::vector::error {

class StoreError : public std::runtime_error {
 public:
  explicit StoreError(const std::string& message);
  explicit StoreError(const char* message);

  template <typename E>
  requires std::derived_from<std::decay_t<E>, std::exception> &&
      (!std::derived_from<std::decay_t<E>, StoreError>)explicit StoreError(E&& lower)
      : std::runtime_error(lower.what()), wrapped_(std::make_shared<std::decay_t<E>>(std::forward<E>(lower))) {}

  // The wrapped lower error, or nullptr when this error only has a message.
  const std::exception* wrapped() const noexcept { return wrapped_.get(); }

  // The wrapped lower error when it is an E, else nullptr.
  template <typename E>
  const E* wrapped_as() const noexcept {
    return dynamic_cast<const E*>(wrapped_.get());
  }

 private:
  std::shared_ptr<const std::exception> wrapped_;  // shared so copies stay noexcept
};

}  // namespace ruvonex::vector::error

// The store and its callers name it as the store's own error.
namespace ruvonex::vector::store {
using error::StoreError;
}
