#include "scrivel/indexer/delete_queue.h"

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace scrivel::indexer {

struct DeleteQueue::Inner {
  std::shared_mutex mutex;
  std::vector<DeleteOperation> pending;  // pushed, not yet sealed; guarded by mutex
  // The newest block; the queue never keeps a block alive by itself.
  std::weak_ptr<const Block> last_block;  // guarded by mutex
};

struct DeleteQueue::Block {
  Block(std::vector<DeleteOperation> ops, std::shared_ptr<Inner> queue)
      : operations(std::move(ops)), writer(std::move(queue)) {}
  ~Block();

  const std::vector<DeleteOperation> operations;  // never empty, but for the first block

  // The link to the next block: until it exists, `writer` is the queue it
  // will be sealed from; once it exists, `next` holds it and `writer` is
  // gone. Set once, under link_mutex.
  mutable std::shared_mutex link_mutex;
  mutable std::shared_ptr<const Block> next;
  mutable std::shared_ptr<Inner> writer;
};

namespace {

using Block = DeleteQueue::Block;

// Seals the pending operations into a new last block; null when none.
std::shared_ptr<const Block> flush(const std::shared_ptr<DeleteQueue::Inner>& queue) {
  std::unique_lock lock(queue->mutex);
  if (queue->pending.empty()) return nullptr;
  auto block = std::make_shared<const Block>(std::exchange(queue->pending, {}), queue);
  queue->last_block = block;
  return block;
}

std::shared_ptr<const Block> next_block(const Block& block) {
  {
    std::shared_lock lock(block.link_mutex);
    if (block.next) return block.next;
  }
  std::unique_lock lock(block.link_mutex);
  if (block.next) return block.next;
  auto next = flush(block.writer);
  if (next == nullptr) return nullptr;
  block.next = next;
  block.writer.reset();
  return next;
}

}  // namespace

// Released blocks are unlinked one at a time: a cursor that stayed behind
// can hold a chain of any length, and releasing it recursively would run
// out of stack.
DeleteQueue::Block::~Block() {
  std::shared_ptr<const Block> next_in_chain = std::move(next);
  while (next_in_chain) {
    std::shared_ptr<const Block> after;
    {
      // Tested under the link lock: a block that nobody else holds now can
      // only be reached again through the queue's last block, which has
      // no next block to steal.
      std::unique_lock lock(next_in_chain->link_mutex);
      if (next_in_chain.use_count() != 1) break;
      after = std::move(next_in_chain->next);
    }
    next_in_chain = std::move(after);
  }
}

DeleteQueue::DeleteQueue() : inner_(std::make_shared<Inner>()) {}

Opstamp DeleteQueue::push(const Stamper& stamper, query::WeightPtr target) {
  std::unique_lock lock(inner_->mutex);
  const Opstamp opstamp = stamper.stamp();
  inner_->pending.push_back(DeleteOperation{opstamp, std::move(target)});
  return opstamp;
}

DeleteCursor DeleteQueue::cursor() const {
  std::shared_ptr<const Block> block;
  {
    std::shared_lock lock(inner_->mutex);
    block = inner_->last_block.lock();
  }
  if (block == nullptr) {
    std::unique_lock lock(inner_->mutex);
    block = inner_->last_block.lock();
    if (block == nullptr) {
      block = std::make_shared<const Block>(std::vector<DeleteOperation>{}, inner_);
      inner_->last_block = block;
    }
  }
  const std::size_t end = block->operations.size();
  return DeleteCursor(std::move(block), end);
}

bool DeleteCursor::load_block_if_required() {
  if (pos_ < block_->operations.size()) return true;
  auto next = next_block(*block_);
  if (next == nullptr) return false;
  block_ = std::move(next);
  pos_ = 0;
  return true;
}

const DeleteOperation* DeleteCursor::get() {
  if (!load_block_if_required()) return nullptr;
  return &block_->operations[pos_];
}

bool DeleteCursor::advance() {
  if (!load_block_if_required()) return false;
  ++pos_;
  return true;
}

void DeleteCursor::skip_to(Opstamp target_opstamp) {
  for (const DeleteOperation* op = get(); op != nullptr && op->opstamp < target_opstamp; op = get()) advance();
}

}  // namespace scrivel::indexer
