// ExpUnrolledLinkedList: an append-only byte list stored in a MemoryArena in
// blocks of growing size: block k (k = 3, 4, ...) holds 2^min(k, 15) bytes
// (8, 16, ... 32768, then 32768 each), followed by 4 bytes that receive the
// little-endian Addr of the next block once it exists. The head record is
// small and is kept by its owner (inside a hash map value).
#pragma once

#include <cstdint>
#include <vector>

#include "scrivel/common/io.h"
#include "scrivel/stacker/memory_arena.h"

namespace scrivel::stacker {

struct ExpUnrolledLinkedList {
  std::uint16_t remaining_cap = 0;  // free bytes in the last block
  std::uint32_t block_num = 2;      // number of the last block; 2 while empty
  Addr head = Addr::null_pointer(); // first block, null while empty
  Addr tail = Addr::null_pointer(); // next byte to write

  // Appends every byte of the list to `output`. A record whose remaining_cap
  // exceeds its last block stops the operation (metadata corruption).
  void read_to_end(const MemoryArena& arena, std::vector<std::uint8_t>* output) const;
};

class ExpUnrolledLinkedListWriter {
 public:
  ExpUnrolledLinkedListWriter(ExpUnrolledLinkedList* list, MemoryArena* arena) : list_(list), arena_(arena) {}

  void extend_from_slice(common::Bytes bytes);
  // The 32-bit VInt of the value (at most 5 bytes).
  void write_u32_vint(std::uint32_t value);

 private:
  void open_block();

  ExpUnrolledLinkedList* list_;
  MemoryArena* arena_;
};

inline ExpUnrolledLinkedListWriter writer(ExpUnrolledLinkedList* list, MemoryArena* arena) {
  return ExpUnrolledLinkedListWriter(list, arena);
}

}  // namespace scrivel::stacker
