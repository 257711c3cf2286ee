/*
 * Checks the one-shot channel between a sender and a waiter: a value or an error sent, a sender
 * dropped unsent, a failure known before start, and a receiver that goes first.
 */
#include "scrivel/future_result/future_result.h"

#include <gtest/gtest.h>

#include <thread>

#include "src/base/base_testing.h"

namespace scrivel::future_result {
namespace {

constexpr const char* MESSAGE = "the task went away";

using ruvonex::base::testing::error_of;

TEST(FutureResult, ValueFromAnotherThread) {
  auto [future, sender] = FutureResult<int>::create(MESSAGE);
  std::thread worker([s = std::move(sender)]() mutable { s.send(42); });
  EXPECT_EQ(std::move(future).wait(), 42);
  worker.join();
}

TEST(FutureResult, ErrorsReachTheWaiter) {
  {
    auto [future, sender] = FutureResult<int>::create(MESSAGE);
    sender.send_error(ScrivelError::invalid_argument("x"));
    EXPECT_EQ(error_of<ScrivelError>([&f = future] { std::move(f).wait(); }), "An invalid argument was passed: 'x'");
  }
  {
    auto [future, sender] = FutureResult<void>::create(MESSAGE);
    // The lambda never sends. Its sender is destroyed with the thread's copy of the closure, and
    // that disconnect wakes the waiter, which throws with MESSAGE.
    std::thread worker([s = std::move(sender)] {});
    EXPECT_EQ(error_of<ScrivelError>([&f = future] { std::move(f).wait(); }), "System error.'the task went away'");
    worker.join();
  }
  {
    // No channel exists here, so wait() has to throw the stored error before it touches channel_.
    FutureResult<std::string> failed(ScrivelError::poisoned());
    EXPECT_EQ(error_of<ScrivelError>([&] { std::move(failed).wait(); }),
              "A thread holding the locked panicked and poisoned the lock");
  }
}

TEST(FutureResult, VoidAndDroppedReceiver) {
  auto [future, sender] = FutureResult<void>::create(MESSAGE);
  sender.send();
  std::move(future).wait();

  auto [dropped, late_sender] = FutureResult<int>::create(MESSAGE);
  { auto gone = std::move(dropped); }
  // The sender shares ownership of the channel, so the value is stored there and freed with it.
  late_sender.send(1);  // discarded without harm
}

}  // namespace
}  // namespace scrivel::future_result
