/*
 * Appends bytes to a chain of arena blocks and reads the chain back in order. The writer fills the
 * current block, links a new one when it is full, and keeps its whole state in the caller's list
 * record. Reading derives each block's size from its number alone, so writer and reader must share
 * block_size and the same arena.
 */
#include "scrivel/stacker/expull.h"

#include <algorithm>

#include "scrivel/common/panic.h"
#include "scrivel/common/vint.h"
#include "scrivel/stacker/fastcpy.h"

namespace scrivel::stacker {
namespace {

// Caps blocks at 32768 bytes, which still fits the 16-bit remaining_cap.
constexpr std::uint32_t MAX_BLOCK_LEN_LOG2 = 15;

std::uint32_t block_size(std::uint32_t block_num) {
  return 1u << std::min(block_num, MAX_BLOCK_LEN_LOG2);
}

}  // namespace

void ExpUnrolledLinkedListWriter::open_block() {
  if (list_->block_num == 0xFFFFFFFFu) {
    common::panic("ExpUnrolledLinkedList block count overflow - exceeded 4 billion blocks");
  }
  // An empty list has number 2, so its first block is number 3, of 8 bytes.
  ++list_->block_num;
  const std::uint32_t size = block_size(list_->block_num);
  const Addr block = arena_->allocate_space(size + 4);
  if (list_->head.is_null()) {
    list_->head = block;
  } else {
    // The old block is full, so tail has moved just past its data, onto the 4 bytes reserved for
    // the link.
    arena_->write_at<std::uint32_t>(list_->tail, block.value);
  }
  list_->tail = block;
  list_->remaining_cap = static_cast<std::uint16_t>(size);
}

void ExpUnrolledLinkedListWriter::extend_from_slice(common::Bytes bytes) {
  while (!bytes.empty()) {
    // A block is opened only when a byte is waiting for it, so the last block is never empty.
    if (list_->remaining_cap == 0) open_block();
    const std::size_t n = std::min<std::size_t>(list_->remaining_cap, bytes.size());
    fast_short_copy(arena_->slice_mut(list_->tail, n), bytes.data(), n);
    list_->tail = list_->tail.offset(static_cast<std::uint32_t>(n));
    list_->remaining_cap = static_cast<std::uint16_t>(list_->remaining_cap - n);
    bytes = bytes.subspan(n);
  }
}

void ExpUnrolledLinkedListWriter::write_u32_vint(std::uint32_t value) {
  std::uint8_t buf[8];
  extend_from_slice(common::serialize_vint_u32(value, buf));
}

void ExpUnrolledLinkedList::read_to_end(const MemoryArena& arena, std::vector<std::uint8_t>* output) const {
  if (head.is_null()) return;
  const std::uint32_t last_size = block_size(block_num);
  if (remaining_cap > last_size) {
    common::panic("ExpUnrolledLinkedList metadata corruption detected: remaining_cap (" + std::to_string(remaining_cap) +
                  ") > block_size (" + std::to_string(last_size) +
                  "). This indicates a serious bug, please report! (block_num=" + std::to_string(block_num) +
                  ", head=" + head.debug() + ", tail=" + tail.debug() + ")");
  }
  Addr block = head;
  // Blocks before the last are full and linked. The last is read apart, as its link is not yet
  // written: after 10 bytes, block 3 gives 8 and block 4, with remaining_cap 14, gives 16 - 14 =
  // 2.
  for (std::uint32_t k = 3; k < block_num; ++k) {
    const std::uint32_t size = block_size(k);
    const std::uint8_t* data = arena.slice(block, size);
    output->insert(output->end(), data, data + size);
    block = Addr{arena.read<std::uint32_t>(block.offset(size))};
  }
  const std::uint8_t* data = arena.slice(block, last_size);
  output->insert(output->end(), data, data + (last_size - remaining_cap));
}

}  // namespace scrivel::stacker
