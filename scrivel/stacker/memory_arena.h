// MemoryArena: the memory of a segment being written, handed out from 1 MiB
// pages and addressed by 32-bit Addr values (page << 20 | offset). Nothing
// is freed individually and pages never move, so an address stays valid for
// the arena's whole life. One thread owns an arena.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace scrivel::stacker {

inline constexpr std::uint32_t NUM_BITS_PAGE_ADDR = 20;
inline constexpr std::size_t PAGE_SIZE = std::size_t{1} << NUM_BITS_PAGE_ADDR;  // 1,048,576 bytes
inline constexpr std::uint32_t MAX_PAGES = 4096;

struct Addr {
  std::uint32_t value = 0xFFFFFFFFu;

  static constexpr Addr null_pointer() { return Addr{0xFFFFFFFFu}; }
  static constexpr Addr new_addr(std::uint32_t page_id, std::uint32_t local) {
    return Addr{page_id << NUM_BITS_PAGE_ADDR | local};
  }
  constexpr std::uint32_t page_id() const { return value >> NUM_BITS_PAGE_ADDR; }
  constexpr std::uint32_t page_local_addr() const { return value & (PAGE_SIZE - 1); }
  // Stays inside the page for the uses here.
  constexpr Addr offset(std::uint32_t n) const { return Addr{value + n}; }
  constexpr bool is_null() const { return value == 0xFFFFFFFFu; }
  // "Addr(123)"
  std::string debug() const { return "Addr(" + std::to_string(value) + ")"; }
  friend constexpr bool operator==(Addr, Addr) = default;
};

class MemoryArena {
 public:
  // One empty page.
  MemoryArena();
  MemoryArena(MemoryArena&&) noexcept = default;
  MemoryArena& operator=(MemoryArena&&) noexcept = default;

  // `len` contiguous bytes (at most PAGE_SIZE) of the last page, or of a new
  // page when they do not fit. More than MAX_PAGES pages stop the operation
  // with "assertion failed: page_id < 4096".
  Addr allocate_space(std::size_t len);

  std::uint8_t* slice_mut(Addr addr, std::size_t /*len*/) { return page_data(addr) + addr.page_local_addr(); }
  const std::uint8_t* slice(Addr addr, std::size_t /*len*/) const {
    return pages_[addr.page_id()].get() + addr.page_local_addr();
  }
  // From `addr` to the end of its page.
  std::span<const std::uint8_t> slice_from(Addr addr) const {
    return {slice(addr, 0), PAGE_SIZE - addr.page_local_addr()};
  }

  // Plain fixed-size records, copied byte for byte (unaligned).
  template <typename T>
  T read(Addr addr) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, slice(addr, sizeof(T)), sizeof(T));
    return value;
  }
  template <typename T>
  void write_at(Addr addr, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(slice_mut(addr, sizeof(T)), &value, sizeof(T));
  }

  // Number of pages x PAGE_SIZE.
  std::size_t mem_usage() const { return pages_.size() * PAGE_SIZE; }

 private:
  std::uint8_t* page_data(Addr addr) { return pages_[addr.page_id()].get(); }

  struct FreePage {
    void operator()(std::uint8_t* page) const;
  };
  using Page = std::unique_ptr<std::uint8_t[], FreePage>;

  void add_page();

  std::vector<Page> pages_;  // each PAGE_SIZE bytes, mapped zero-filled at creation
  std::size_t last_page_len_ = 0;                        // bytes handed out from the last page
};

}  // namespace scrivel::stacker
