// The queue of pending deletions. A deletion is stamped, queued, and applied
// to each segment later (see delete_application.h). Every consumer (each
// indexing worker, each registered segment) reads the queue through its own
// DeleteCursor and sees every operation queued after the cursor was taken,
// at its own pace, like a broadcast channel with one producer.
//
// Operations wait in a pending list until a cursor reaches the end of what
// was sealed; the list is then sealed whole into an immutable block, linked
// after the previous block. Blocks live only as long as a cursor (or an
// earlier live block) refers to them, so the queue holds no more memory than
// its slowest cursor needs.
//
// Queue order is opstamp order: a deletion is stamped and queued under the
// same lock that sealing takes. So when a cursor reaches the end of the
// queue, every deletion queued afterwards carries a stamp above every stamp
// taken before; a segment can safely apply those later deletions to all its
// documents.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "scrivel/indexer/stamper.h"
#include "scrivel/query/weight.h"

namespace scrivel::indexer {

struct DeleteOperation {
  Opstamp opstamp = 0;
  // Selects the documents to delete; built with scoring disabled.
  query::WeightPtr target;
};

class DeleteCursor;

class DeleteQueue {
 public:
  // An empty queue. Copies share it.
  DeleteQueue();

  // Stamps the deletion and queues it in one step (see above); returns its
  // opstamp.
  Opstamp push(const Stamper& stamper, query::WeightPtr target);
  // A cursor that sees every operation pushed from now on, and those still
  // pending; operations already sealed into a block are not seen.
  DeleteCursor cursor() const;

  struct Inner;
  struct Block;

 private:
  std::shared_ptr<Inner> inner_;
};

// A position in the queue. Copies move independently; one cursor is used by
// one thread at a time.
class DeleteCursor {
 public:
  // The current operation, or null at the end of the queue. The pointer
  // stays valid while this cursor stays on its block.
  const DeleteOperation* get();
  // Moves past the current operation; false at the end of the queue.
  bool advance();
  // Moves past every operation whose opstamp is below target_opstamp.
  void skip_to(Opstamp target_opstamp);

 private:
  friend class DeleteQueue;
  DeleteCursor(std::shared_ptr<const DeleteQueue::Block> block, std::size_t pos)
      : block_(std::move(block)), pos_(pos) {}
  bool load_block_if_required();

  std::shared_ptr<const DeleteQueue::Block> block_;  // never null
  std::size_t pos_;                                  // next operation in block_
};

}  // namespace scrivel::indexer
