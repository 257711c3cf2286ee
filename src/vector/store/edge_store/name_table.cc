#include "src/vector/store/edge_store/name_table.h"

#include "src/vector/error/store_error.h"

namespace ruvonex::vector::store::edge_store {

namespace {

std::uint32_t high_bits(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

}  // namespace

std::size_t NameTable::probe(std::string_view name, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t bits = high_bits(hash);
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.number == EMPTY) return at;
    if (slot.number != REMOVED && slot.hash_bits == bits && names_[slot.number] == name) return at;
  }
}

std::uint32_t NameTable::find(std::string_view name) const {
  if (slots_.empty()) return NONE;
  const Slot& slot = slots_[probe(name, IdHash{}(name))];
  return slot.number == EMPTY ? NONE : slot.number;
}

std::uint32_t NameTable::intern(std::string_view name) {
  // At most half the slots taken keeps probe sequences short and always
  // ending at an EMPTY slot.
  if (2 * (occupied_ + 1) > slots_.size()) rehash();
  const std::size_t hash = IdHash{}(name);
  Slot& slot = slots_[probe(name, hash)];
  if (slot.number != EMPTY) return slot.number;
  std::uint32_t number;
  if (!released_.empty()) {
    number = released_.back();
    released_.pop_back();
    names_[number] = name;
    in_use_[number] = 1;
  } else {
    // NONE and the slot marks stay free.
    if (names_.size() >= REMOVED - 1) {
      throw StoreError("Edge store full: too many distinct ids or edge types");
    }
    number = static_cast<std::uint32_t>(names_.size());
    names_.emplace_back(name);
    in_use_.push_back(1);
  }
  slot = Slot{high_bits(hash), number};
  ++occupied_;
  return number;
}

void NameTable::release(std::uint32_t number) {
  const std::string& name = names_[number];
  slots_[probe(name, IdHash{}(name))].number = REMOVED;
  names_[number].clear();
  names_[number].shrink_to_fit();
  in_use_[number] = 0;
  released_.push_back(number);
}

void NameTable::rehash() {
  // Sized by the numbers ever handed out (released ones are handed out again
  // first), so that heavy release and reuse cannot make rehashes frequent.
  std::size_t size = 16;
  while (size < 4 * (names_.size() + 1)) size *= 2;
  slots_.assign(size, Slot{});
  occupied_ = 0;
  const std::size_t mask = size - 1;
  for (std::uint32_t number = 0; number < names_.size(); ++number) {
    if (!in_use_[number]) continue;
    const std::size_t hash = IdHash{}(names_[number]);
    std::size_t at = hash & mask;
    while (slots_[at].number != EMPTY) at = (at + 1) & mask;
    slots_[at] = Slot{high_bits(hash), number};
    ++occupied_;
  }
}

}  // namespace ruvonex::vector::store::edge_store
