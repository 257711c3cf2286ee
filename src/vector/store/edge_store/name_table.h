// Dense numbers for strings: each distinct string in the table has a number
// below capacity(), kept until the string is released; released numbers are
// handed out again. Lets the edge store keep its lists and per-query marks
// as integers and arrays instead of string-keyed maps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ruvonex::vector::store::edge_store {

// Hashes strings so that maps keyed by std::string can be probed with a
// string_view without building a string.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const noexcept {
    return std::hash<std::string_view>{}(id);
  }
};

class NameTable {
 public:
  static constexpr std::uint32_t NONE = UINT32_MAX;

  // The string's number, or NONE when it is not in the table.
  std::uint32_t find(std::string_view name) const;

  // The string's number, given a new one (or a released one) when it is not
  // in the table yet.
  std::uint32_t intern(std::string_view name);

  // Takes the string out of the table; its number may be handed out again.
  void release(std::uint32_t number);

  // The string of a number in use.
  const std::string& name(std::uint32_t number) const { return names_[number]; }

  // One more than the highest number ever handed out.
  std::uint32_t capacity() const noexcept { return static_cast<std::uint32_t>(names_.size()); }

 private:
  // An open-addressing slot: a lookup reads one slot and, when the hash
  // bits agree, the one name it points at.
  struct Slot {
    std::uint32_t hash_bits = 0;  // high bits of the name's hash
    std::uint32_t number = EMPTY;
  };
  static constexpr std::uint32_t EMPTY = UINT32_MAX;
  static constexpr std::uint32_t REMOVED = UINT32_MAX - 1;  // a released name's slot

  // The slot of name, or of the EMPTY slot ending its probe sequence.
  std::size_t probe(std::string_view name, std::size_t hash) const;
  // Rebuilds slots_, dropping REMOVED marks, at most a quarter full.
  void rehash();

  std::vector<std::string> names_;       // number → string; empty for a released number
  std::vector<char> in_use_;             // number → whether it names a string
  std::vector<std::uint32_t> released_;  // numbers free to hand out again
  std::vector<Slot> slots_;              // a power of two of them, or none
  std::size_t occupied_ = 0;             // slots not EMPTY (names and REMOVED marks)
};

}  // namespace ruvonex::vector::store::edge_store
