// FutureResult<T>: the result of work another thread performs. The caller
// waits for it once, or drops it (a result sent later is then discarded).
// A sender dropped without sending makes wait() throw SystemError with the
// message given at creation.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "scrivel/error/error.h"

namespace scrivel::future_result {

using error::ScrivelError;

namespace detail {

// The error of a sender that went without sending.
[[noreturn]] void throw_dropped(const char* message);

template <typename T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  // Empty until a result is sent or the sender is dropped; both are final.
  std::optional<std::variant<Value<T>, ScrivelError>> result;  // guarded by mutex
  bool disconnected = false;                                   // guarded by mutex
};

}  // namespace detail

// The sending end; used by exactly one thread, at most one send.
template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      disconnect();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~OneshotSender() { disconnect(); }

  template <typename U = T>
    requires(!std::is_void_v<U>)
  void send(U value) {
    deliver(detail::Value<T>(std::move(value)));
  }
  template <typename U = T>
    requires std::is_void_v<U>
  void send() {
    deliver(std::monostate{});
  }
  void send_error(ScrivelError error) { deliver(std::move(error)); }

 private:
  template <typename>
  friend class FutureResult;
  explicit OneshotSender(std::shared_ptr<detail::Channel<T>> channel) : channel_(std::move(channel)) {}

  template <typename V>
  void deliver(V&& v) {
    if (!channel_) return;
    {
      std::lock_guard lock(channel_->mutex);
      channel_->result.emplace(std::forward<V>(v));
    }
    channel_->ready.notify_one();
    channel_.reset();
  }
  void disconnect() noexcept {
    if (!channel_) return;
    {
      std::lock_guard lock(channel_->mutex);
      channel_->disconnected = true;
    }
    channel_->ready.notify_one();
    channel_.reset();
  }

  std::shared_ptr<detail::Channel<T>> channel_;
};

template <typename T>
class FutureResult {
 public:
  // Failed before start.
  FutureResult(ScrivelError error) : failed_(std::move(error)) {}  // NOLINT: converts like the error it holds

  // In progress; `message` is reported if the sender goes without sending.
  static std::pair<FutureResult, OneshotSender<T>> create(const char* message) {
    auto channel = std::make_shared<detail::Channel<T>>();
    return {FutureResult(channel, message), OneshotSender<T>(channel)};
  }

  // Blocks until the result is there; returns the value or throws the error.
  T wait() && {
    if (failed_) throw std::move(*failed_);
    std::unique_lock lock(channel_->mutex);
    channel_->ready.wait(lock, [&] { return channel_->result.has_value() || channel_->disconnected; });
    if (!channel_->result) detail::throw_dropped(message_);
    auto result = std::move(*channel_->result);
    lock.unlock();
    channel_.reset();
    if (auto* error = std::get_if<ScrivelError>(&result)) throw std::move(*error);
    if constexpr (!std::is_void_v<T>) return std::move(std::get<0>(result));
  }

 private:
  FutureResult(std::shared_ptr<detail::Channel<T>> channel, const char* message)
      : channel_(std::move(channel)), message_(message) {}

  std::optional<ScrivelError> failed_;
  std::shared_ptr<detail::Channel<T>> channel_;
  const char* message_ = nullptr;
};

}  // namespace scrivel::future_result
