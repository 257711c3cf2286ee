/*
 * Checks what a cursor sees depending on when it was taken, how skipping stops, that a long chain
 * can be released, and that order holds under concurrent pushes. The weights match nothing, since
 * only opstamps and positions matter here. Reading is not passive: a cursor that reaches the end
 * seals the pending operations, which changes where later cursors start.
 */
#include "scrivel/indexer/delete_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "scrivel/query/vec_scorer_testing.h"

namespace scrivel::indexer::delete_queue_test {
namespace {

class NoWeight final : public query::Weight {
 public:
  query::ScorerPtr scorer(const reader::SegmentReader&, query::Score) const override {
    return query::testing::vec_scorer({});
  }
  query::Explanation explain(const reader::SegmentReader&, query::DocId) const override {
    return query::Explanation::new_with_string("none", 0.0f);
  }
};

query::WeightPtr no_weight() { return std::make_unique<NoWeight>(); }

// The opstamps the cursor reads to the end.
std::vector<Opstamp> drain(DeleteCursor& cursor) {
  std::vector<Opstamp> out;
  // The opstamp is copied out before advancing, since the pointer is only good while the cursor
  // stays on its block. The last get(), which returns null, has found nothing left to seal.
  while (const DeleteOperation* op = cursor.get()) {
    out.push_back(op->opstamp);
    cursor.advance();
  }
  return out;
}

TEST(DeleteQueue, CursorsSeePendingOperationsButNotSealedOnes) {
  const Stamper stamper(10);
  DeleteQueue queue;
  DeleteCursor empty = queue.cursor();
  EXPECT_EQ(empty.get(), nullptr);
  EXPECT_FALSE(empty.advance());
  empty.skip_to(100);
  EXPECT_EQ(empty.get(), nullptr);

  EXPECT_EQ(queue.push(stamper, no_weight()), 10u);
  EXPECT_EQ(queue.push(stamper, no_weight()), 11u);
  DeleteCursor before_seal = queue.cursor();  // the two are still pending
  DeleteCursor first = queue.cursor();
  EXPECT_EQ(drain(first), (std::vector<Opstamp>{10, 11}));  // seals them
  // Starts at the end of the block that holds 10 and 11, so it sees only 12, whereas cursors taken
  // before the seal follow the link into that block.
  DeleteCursor after_seal = queue.cursor();
  queue.push(stamper, no_weight());

  DeleteCursor copy = before_seal;
  EXPECT_EQ(drain(before_seal), (std::vector<Opstamp>{10, 11, 12}));
  EXPECT_EQ(drain(copy), (std::vector<Opstamp>{10, 11, 12}));
  EXPECT_EQ(drain(after_seal), (std::vector<Opstamp>{12}));
  EXPECT_EQ(drain(first), (std::vector<Opstamp>{12}));
  EXPECT_EQ(drain(empty), (std::vector<Opstamp>{10, 11, 12}));
}

TEST(DeleteQueue, SkipToStopsAtTheFirstOperationNotBelowTarget) {
  const Stamper stamper(0);
  DeleteQueue queue;
  DeleteCursor cursor = queue.cursor();
  for (int i = 0; i < 5; ++i) queue.push(stamper, no_weight());
  cursor.skip_to(3);
  ASSERT_NE(cursor.get(), nullptr);
  EXPECT_EQ(cursor.get()->opstamp, 3u);
  // Skipping to the same target again must not move the cursor, as 3 is not below 3.
  cursor.skip_to(3);
  EXPECT_EQ(cursor.get()->opstamp, 3u);
  cursor.skip_to(99);
  EXPECT_EQ(cursor.get(), nullptr);
}

TEST(DeleteQueue, ReleasingACursorFarBehindFreesALongChain) {
  const Stamper stamper(0);
  DeleteQueue queue;
  auto behind = std::make_unique<DeleteCursor>(queue.cursor());
  DeleteCursor reader = queue.cursor();
  for (int i = 0; i < 300'000; ++i) {  // one block per operation
    queue.push(stamper, no_weight());
    // Reading after each push seals that one operation into its own block, which makes the chain
    // as long as the loop.
    ASSERT_NE(reader.get(), nullptr);
    reader.advance();
  }
  // The cursor left behind holds the first block, and through its links the whole chain. Release
  // must stop at the block the reader still holds, so the reader stays usable.
  behind.reset();
  EXPECT_EQ(reader.get(), nullptr);
}

// Queue order is opstamp order even with many threads deleting at once, so
// a reader that reached the end never later meets an older deletion.
TEST(DeleteQueue, ConcurrentPushesArriveInOpstampOrder) {
  const Stamper stamper(0);
  DeleteQueue queue;
  DeleteCursor reader = queue.cursor();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) queue.push(stamper, no_weight());
    });
  }
  std::vector<Opstamp> seen;
  // The reader drains while the threads are still pushing, so a pass may return nothing; the loop
  // ends once all 16,000 operations have been read.
  while (seen.size() < kThreads * kPerThread) {
    for (const auto opstamp : drain(reader)) {
      // Every stamp below one already at the end must have been read.
      ASSERT_TRUE(seen.empty() || opstamp == seen.back() + 1) << opstamp;
      seen.push_back(opstamp);
    }
  }
  for (auto& thread : threads) thread.join();
  // Together with the steps of one checked above, ending at 15,999 after 16,000 operations means
  // the first was 0.
  EXPECT_EQ(seen.back(), Opstamp{kThreads * kPerThread - 1});
}

}  // namespace
}  // namespace scrivel::indexer::delete_queue_test
