// The in-memory index of one segment being built: every term's recorder,
// the arena holding the recorders' byte lists, and the ids of JSON paths.
//
// Indexing-term keys (the hash-map keys): the field id as u32 big-endian,
// then for plain fields the term's dictionary key; for JSON fields the
// unordered path id (u32 big-endian), the value's type code and the value.
// Keys are cut to 65,535 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scrivel/stacker/arena_hashmap.h"
#include "scrivel/stacker/memory_arena.h"

namespace scrivel::postings {

// Gives each JSON path text the next dense id on its first use.
class PathToUnorderedId {
 public:
  std::uint32_t get_or_allocate_unordered_id(std::string_view path);
  // (unordered id -> ordered id, ordered id -> path), ordered ids numbering
  // the paths in increasing byte order.
  std::pair<std::vector<std::uint32_t>, std::vector<std::string>> unordered_id_to_ordered_id() const;

 private:
  std::unordered_map<std::string, std::uint32_t> map_;  // path -> unordered id
};

struct IndexingContext {
  explicit IndexingContext(std::size_t table_size) : term_index(table_size) {}

  stacker::ArenaHashMap term_index;  // indexing-term key -> recorder record
  stacker::MemoryArena arena;        // recorders' byte lists
  PathToUnorderedId path_to_unordered_id;

  // Both arenas' pages and the bucket table.
  std::size_t mem_usage() const { return term_index.mem_usage() + arena.mem_usage(); }
};

// Where the next token of a field (or JSON path) goes within one document.
struct IndexingPosition {
  std::uint32_t num_tokens = 0;    // tokens indexed so far
  std::uint32_t end_position = 0;  // first free position
};

}  // namespace scrivel::postings
