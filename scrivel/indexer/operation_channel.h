// OperationChannel: the bounded queue through which the index writer hands
// added documents to its indexing workers. It has exactly one sender and
// any number of receivers; each batch goes to exactly one receiver.
//
// The channel closes for its receivers once the sender is gone and every
// batch still queued has been taken, so a worker that sees the end knows no
// document of its generation is left. Sends wait while the channel is full
// and fail once no receiver is left.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace scrivel::indexer {

template <typename T>
class ChannelReceiver;

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity), resume_at(capacity / 2) {}

  std::mutex mutex;
  std::condition_variable not_empty;  // a batch arrived, or the sender went
  std::condition_variable not_full;   // room, or the last receiver went
  std::deque<T> queue;                // guarded by mutex
  const std::size_t capacity;
  // Sends waiting on a full channel are woken once the queue has drained to
  // this length, not at every value taken: they then refill it in one burst
  // instead of waking and sleeping once per value.
  const std::size_t resume_at;
  bool sender_alive = true;     // guarded by mutex
  std::size_t num_receivers = 0;  // guarded by mutex
};

}  // namespace detail

template <typename T>
class ChannelSender {
 public:
  ChannelSender(ChannelSender&& other) noexcept = default;
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ~ChannelSender() { release(); }

  // Queues the value, waiting while the channel is full. False (the value
  // is dropped) when no receiver is left.
  bool send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock,
                          [&] { return state_->num_receivers == 0 || state_->queue.size() < state_->capacity; });
    if (state_->num_receivers == 0) return false;
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->not_empty.notify_one();
    return true;
  }

 private:
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t capacity);
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->not_empty.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;  // null once moved from
};

// Copies are further receivers of the same channel.
template <typename T>
class ChannelReceiver {
 public:
  ChannelReceiver(const ChannelReceiver& other) : state_(other.state_) { attach(); }
  ChannelReceiver(ChannelReceiver&& other) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelReceiver() { release(); }

  // The next value; waits while the channel is empty and the sender is
  // there. None once the sender is gone and the channel is drained.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || !state_->sender_alive; });
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    // Only a full queue makes a send wait, and nothing but taking values
    // shrinks it then, so the queue passes this length before any wait
    // could end. Every waiting send is woken: several threads may send
    // through the one sender, and one woken alone could leave the others
    // asleep beside a queue that no longer fills.
    const bool wake_senders = state_->queue.size() == state_->resume_at;
    lock.unlock();
    if (wake_senders) state_->not_full.notify_all();
    return value;
  }

 private:
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t capacity);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->num_receivers;
  }
  void release() noexcept {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->num_receivers == 0;
      // Nobody will take what is queued: drop it now rather than with the
      // sender, so blocked senders see the channel refuse.
      if (last) state_->queue.clear();
    }
    if (last) state_->not_full.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;  // null once moved from
};

// A channel holding at most `capacity` (at least 1) values.
template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace scrivel::indexer
