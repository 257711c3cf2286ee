// Dense numbers for strings: each distinct string in the table has a number
// below capacity(), kept until the string is released; released numbers are
// handed out again. Lets the edge store keep its lists and per-query marks
// as integers and arrays instead of string-keyed maps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  std::vector<std::string> names_;  // number → string; empty for a released number
  std::unordered_map<std::string, std::uint32_t, IdHash, std::equal_to<>> numbers_;
  std::vector<std::uint32_t> released_;  // numbers free to hand out again
};

}  // namespace ruvonex::vector::store::edge_store
