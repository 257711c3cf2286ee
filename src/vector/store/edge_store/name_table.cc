#include "src/vector/store/edge_store/name_table.h"

#include "src/vector/store/error/store_error.h"

namespace ruvonex::vector::store::edge_store {

std::uint32_t NameTable::find(std::string_view name) const {
  auto it = numbers_.find(name);
  return it == numbers_.end() ? NONE : it->second;
}

std::uint32_t NameTable::intern(std::string_view name) {
  auto it = numbers_.find(name);
  if (it != numbers_.end()) return it->second;
  std::uint32_t number;
  if (!released_.empty()) {
    number = released_.back();
    released_.pop_back();
    names_[number] = name;
  } else {
    // NONE stays free to mean "not in the table".
    if (names_.size() >= NONE) throw StoreError("Edge store full: too many distinct ids or edge types");
    number = static_cast<std::uint32_t>(names_.size());
    names_.emplace_back(name);
  }
  numbers_.emplace(names_[number], number);
  return number;
}

void NameTable::release(std::uint32_t number) {
  numbers_.erase(names_[number]);
  names_[number].clear();
  names_[number].shrink_to_fit();
  released_.push_back(number);
}

}  // namespace ruvonex::vector::store::edge_store
