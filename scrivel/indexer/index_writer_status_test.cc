#include "scrivel/indexer/index_writer_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "scrivel/indexer/operation_batch.h"
#include "scrivel/indexer/operation_channel.h"

namespace scrivel::indexer::index_writer_status_test {
namespace {

OperationBatch batch_of(index::Opstamp opstamp) {
  return OperationBatch(AddOperation{opstamp, {}});
}

// A worker that ends by an error lets its armed bomb go off: the status is
// dead for every copy, no worker can join it, and once the last worker's
// receiving end is gone the channel refuses adds.
TEST(IndexWriterStatus, ArmedBombKillsTheGeneration) {
  auto [sender, receiver] = make_channel<OperationBatch>(4);
  const IndexWriterStatus status(std::move(receiver));
  const IndexWriterStatus copy = status;
  std::optional<OperationReceiver> worker_end = status.operation_receiver();
  ASSERT_TRUE(worker_end.has_value());
  ASSERT_TRUE(sender.send(batch_of(0)));
  {
    const IndexWriterBomb bomb = status.create_bomb();
    EXPECT_TRUE(copy.is_alive());
  }
  EXPECT_FALSE(status.is_alive());
  EXPECT_FALSE(copy.is_alive());
  EXPECT_FALSE(copy.operation_receiver().has_value());
  // The worker that still holds its end may take what is queued.
  EXPECT_TRUE(sender.send(batch_of(1)));
  EXPECT_EQ(worker_end->recv()->operations().front().opstamp, 0u);
  worker_end.reset();
  EXPECT_FALSE(sender.send(batch_of(2)));
}

// A worker that sees its channel closed defuses its bomb: the status stays
// alive and further workers may join.
TEST(IndexWriterStatus, DefusedBombLeavesTheStatusAlive) {
  auto [sender, receiver] = make_channel<OperationBatch>(4);
  const IndexWriterStatus status(std::move(receiver));
  {
    IndexWriterBomb bomb = status.create_bomb();
    IndexWriterBomb moved = std::move(bomb);  // the moved-from bomb is disarmed
    moved.defuse();
  }
  EXPECT_TRUE(status.is_alive());
  std::optional<OperationReceiver> worker_end = status.operation_receiver();
  ASSERT_TRUE(worker_end.has_value());
  ASSERT_TRUE(sender.send(batch_of(7)));
  EXPECT_EQ(worker_end->recv()->operations().front().opstamp, 7u);
}

// Up to four operations stay inline; more move to heap storage in order.
TEST(OperationBatch, HoldsFourInlineAndKeepsTheOrder) {
  OperationBatch batch;
  EXPECT_TRUE(batch.empty());
  for (index::Opstamp opstamp = 0; opstamp < 6; ++opstamp) {
    batch.push(AddOperation{opstamp, {}});
    EXPECT_EQ(batch.is_inline(), opstamp < OperationBatch::INLINE_CAPACITY) << opstamp;
    ASSERT_EQ(batch.size(), opstamp + 1);
    for (index::Opstamp i = 0; i <= opstamp; ++i) EXPECT_EQ(batch.operations()[i].opstamp, i);
  }
}

}  // namespace
}  // namespace scrivel::indexer::index_writer_status_test
