#include "scrivel/indexer/operation_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace scrivel::indexer::operation_channel_test {
namespace {

// Senders far faster than the receivers keep hitting a full channel and
// every receiver keeps finding it empty; several threads share the one
// sender, as concurrent adds do. No value may be lost, repeated or reordered
// (within one sending thread, for one receiver), and nobody may stay asleep.
TEST(OperationChannel, EveryValueReachesOneReceiverInOrderThroughAFullChannel) {
  for (const std::size_t capacity : {1u, 2u, 3u, 64u}) {
    constexpr int VALUES = 10'000;  // per sending thread
    constexpr int SENDERS = 3;
    constexpr int RECEIVERS = 3;
    auto channel = make_channel<int>(capacity);
    std::vector<std::vector<int>> received(RECEIVERS);
    std::vector<std::thread> receivers;
    for (int r = 0; r < RECEIVERS; ++r) {
      receivers.emplace_back([&received, r, own = channel.second] {
        ChannelReceiver<int> mine = own;
        while (const std::optional<int> value = mine.recv()) received[r].push_back(*value);
      });
    }
    { ChannelReceiver<int> dropped = std::move(channel.second); }
    std::vector<std::thread> senders;
    for (int t = 0; t < SENDERS; ++t) {
      senders.emplace_back([&sender = channel.first, t] {
        for (int i = 0; i < VALUES; ++i) ASSERT_TRUE(sender.send(t * VALUES + i));
      });
    }
    for (std::thread& thread : senders) thread.join();
    { ChannelSender<int> closing = std::move(channel.first); }
    for (std::thread& thread : receivers) thread.join();

    std::vector<int> all;
    for (const std::vector<int>& values : received) {
      for (int t = 0; t < SENDERS; ++t) {
        std::vector<int> from_t;
        for (const int v : values) {
          if (v / VALUES == t) from_t.push_back(v);
        }
        EXPECT_TRUE(std::is_sorted(from_t.begin(), from_t.end())) << "capacity " << capacity;
      }
      all.insert(all.end(), values.begin(), values.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(SENDERS * VALUES)) << "capacity " << capacity;
    for (int i = 0; i < SENDERS * VALUES; ++i) ASSERT_EQ(all[i], i);
  }
}

// A sender waiting on a full channel is released with a refusal when the
// last receiver goes, and what was queued is dropped.
TEST(OperationChannel, SenderBlockedOnAFullChannelIsRefusedWhenTheReceiversGo) {
  auto channel = make_channel<int>(2);
  ASSERT_TRUE(channel.first.send(1));
  ASSERT_TRUE(channel.first.send(2));
  bool accepted = true;
  std::thread blocked([&sender = channel.first, &accepted] { accepted = sender.send(3); });
  { ChannelReceiver<int> last = std::move(channel.second); }
  blocked.join();
  EXPECT_FALSE(accepted);
  EXPECT_FALSE(channel.first.send(4));
}

}  // namespace
}  // namespace scrivel::indexer::operation_channel_test
