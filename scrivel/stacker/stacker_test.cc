/*
 * Tests the arena, the unrolled lists and the hash maps built on it against exact addresses, block
 * states and hash values, and against standard containers filled with the same data. The random
 * inputs come from generators with fixed seeds, so a failure repeats on the next run. Tests of
 * fatal errors catch common::Panic and compare its whole message, so changing the wording breaks
 * them.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

#include "scrivel/common/panic.h"
#include "scrivel/common/vint.h"
#include "scrivel/stacker/arena_hashmap.h"
#include "scrivel/stacker/expull.h"
#include "src/base/bytes.h"

namespace scrivel::stacker {
namespace {

using ByteVec = std::vector<std::uint8_t>;

using ruvonex::base::bytes_of;

TEST(MemoryArena, PagesAndAddresses) {
  MemoryArena arena;
  EXPECT_EQ(arena.mem_usage(), PAGE_SIZE);
  EXPECT_EQ(arena.allocate_space(10).value, 0u);
  // 10 + (PAGE_SIZE - 20) bytes leave 10 free on page 0, so the next request, for 11, opens page 1
  // at address 1 << 20 = 0x100000.
  EXPECT_EQ(arena.allocate_space(PAGE_SIZE - 20).value, 10u);
  const Addr next = arena.allocate_space(11);
  EXPECT_EQ(next.value, 0x100000u);
  EXPECT_EQ(next.page_id(), 1u);
  EXPECT_EQ(next.page_local_addr(), 0u);
  EXPECT_EQ(arena.mem_usage(), 2 * PAGE_SIZE);
  // An offset of 3 puts the eight-byte value on an unaligned address, which read and write_at must
  // cope with by copying bytes.
  arena.write_at<std::uint64_t>(next.offset(3), 0x1122334455667788ull);
  EXPECT_EQ(arena.read<std::uint64_t>(next.offset(3)), 0x1122334455667788ull);
  EXPECT_EQ(arena.slice_from(next.offset(3)).size(), PAGE_SIZE - 3);
  EXPECT_EQ(Addr::new_addr(2, 5).value, (2u << 20) | 5u);
  EXPECT_EQ(Addr{7}.debug(), "Addr(7)");
  EXPECT_TRUE(Addr::null_pointer().is_null());
}

TEST(MemoryArena, PageLimitStops) {
  MemoryArena arena;
  // The constructor's page takes the first request and each later one adds a page, so the loop
  // ends with exactly MAX_PAGES full pages. Nothing is written, so this 4 GiB is address space
  // rather than resident memory.
  for (std::uint32_t i = 0; i < MAX_PAGES; ++i) arena.allocate_space(PAGE_SIZE);
  EXPECT_EQ(arena.mem_usage(), MAX_PAGES * PAGE_SIZE);
  try {
    arena.allocate_space(PAGE_SIZE);
    FAIL();
  } catch (const common::Panic& e) {
    EXPECT_STREQ(e.what(), "assertion failed: page_id < 4096");
  }
}

// Residents among the 4 KiB pages of an arena page.
std::size_t resident_pages(const MemoryArena& arena, std::uint32_t page) {
  // mincore fills one entry per 4 KiB page, 256 for an arena page, and only the lowest bit of an
  // entry tells residency. It needs a page-aligned start, which offset 0 of a mapping provides.
  std::vector<unsigned char> residency(PAGE_SIZE / 4096);
  void* start = const_cast<std::uint8_t*>(arena.slice(Addr::new_addr(page, 0), 0));
  EXPECT_EQ(::mincore(start, PAGE_SIZE, residency.data()), 0);
  std::size_t resident = 0;
  for (const unsigned char r : residency) resident += r & 1;
  return resident;
}

TEST(MemoryArena, UnwrittenPagesHoldNoMemory) {
  // Arenas come and go with every segment; a new one must not inherit
  // memory that has to be cleared by hand.
  for (int i = 0; i < 8; ++i) {
    // Destroyed at the end of each round, so its three fully written pages are unmapped before the
    // next arena is made.
    MemoryArena used;
    for (int p = 0; p < 3; ++p) {
      const Addr addr = used.allocate_space(PAGE_SIZE);
      std::memset(used.slice_mut(addr, PAGE_SIZE), 0xAB, PAGE_SIZE);
    }
  }
  MemoryArena fresh;
  EXPECT_EQ(resident_pages(fresh, 0), 0u);
  const Addr addr = fresh.allocate_space(16);
  fresh.write_at(addr, std::uint64_t{7});
  EXPECT_EQ(resident_pages(fresh, 0), 1u);
  // This allocation starts at offset 16, past the value written above, and must still read as the
  // kernel's zeros.
  EXPECT_EQ(fresh.read<std::uint64_t>(fresh.allocate_space(8)), 0u);
}

TEST(ExpUnrolledLinkedList, BlocksGrowAndReadBack) {
  MemoryArena arena;
  ExpUnrolledLinkedList empty;
  ByteVec out;
  empty.read_to_end(arena, &out);
  EXPECT_TRUE(out.empty());

  ExpUnrolledLinkedList list;
  // Eight bytes fill the third block exactly, and no new block is opened until there is a byte for
  // it. The ninth byte then opens a block of 16, leaving 15.
  writer(&list, &arena).extend_from_slice(ByteVec{1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(list.block_num, 3u);
  EXPECT_EQ(list.remaining_cap, 0u);
  writer(&list, &arena).extend_from_slice(ByteVec{9});
  EXPECT_EQ(list.block_num, 4u);
  EXPECT_EQ(list.remaining_cap, 15u);
  list.read_to_end(arena, &out);
  EXPECT_EQ(out, (ByteVec{1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // Several lists interleaved in one arena, past the 32 KiB blocks.
  std::mt19937 rng(3);
  std::vector<ExpUnrolledLinkedList> lists(3);
  std::vector<ByteVec> expected(3);
  for (int round = 0; round < 2000; ++round) {
    const std::size_t which = rng() % 3;
    // The length may be 0, so empty writes between the others are covered as well.
    ByteVec chunk(rng() % 120);
    for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
    writer(&lists[which], &arena).extend_from_slice(chunk);
    expected[which].insert(expected[which].end(), chunk.begin(), chunk.end());
  }
  ExpUnrolledLinkedList big;
  ByteVec big_expected;
  for (std::uint32_t v = 0; v < 30000; ++v) {
    // The product wraps at 32 bits and so jumps across the whole range, which mixes short and long
    // encodings: v = 0 gives 0, v = 1 gives 2,654,435,761.
    writer(&big, &arena).write_u32_vint(v * 2654435761u);
    std::uint8_t buf[8];
    const auto enc = common::serialize_vint_u32(v * 2654435761u, buf);
    big_expected.insert(big_expected.end(), enc.begin(), enc.end());
  }
  EXPECT_GT(big_expected.size(), 100000u);
  lists.push_back(big);
  expected.push_back(big_expected);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    ByteVec back;
    lists[i].read_to_end(arena, &back);
    EXPECT_TRUE(back == expected[i]) << "list " << i;
  }
}

TEST(ExpUnrolledLinkedList, CorruptMetadataStops) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  writer(&list, &arena).extend_from_slice(ByteVec{1});
  // No writer could leave this state: the block holds 8 bytes, so at most 8 can remain.
  // read_to_end has to notice it before trusting the value for a copy length.
  list.remaining_cap = 9;
  ByteVec out;
  try {
    list.read_to_end(arena, &out);
    FAIL();
  } catch (const common::Panic& e) {
    EXPECT_STREQ(e.what(),
                 "ExpUnrolledLinkedList metadata corruption detected: remaining_cap (9) > block_size (8). This "
                 "indicates a serious bug, please report! (block_num=3, head=Addr(0), tail=Addr(1))");
  }
}

TEST(ArenaHashMap, MurmurHashValues) {
  // Each key takes its own path through get_hash: the empty one only the final mixing, "abc" the
  // leftover switch, "abcd" the four-byte loop.
  EXPECT_EQ(get_hash(bytes_of("")), 0xD883A4E0u);
  EXPECT_EQ(get_hash(bytes_of("abc")), 0x7B292B52u);
  EXPECT_EQ(get_hash(bytes_of("abcd")), 0x9A4A761Au);
}

std::uint32_t count_up(std::optional<std::uint32_t> v) { return v ? *v + 1 : 1; }

TEST(ArenaHashMap, AgreesWithStdMap) {
  ArenaHashMap map;
  EXPECT_EQ(map.capacity(), 4u);
  map.mutate_or_create<std::uint32_t>(bytes_of("a"), count_up);
  map.mutate_or_create<std::uint32_t>(bytes_of("b"), count_up);
  EXPECT_EQ(map.capacity(), 4u);
  // Saturation is checked before a key is looked up: with 2 keys in 4 buckets, 2 * 2 >= 4 doubles
  // the table first. The second key saw only 1 * 2 and left it alone.
  map.mutate_or_create<std::uint32_t>(bytes_of("c"), count_up);
  EXPECT_EQ(map.capacity(), 8u);

  std::map<std::string, std::uint32_t> reference = {{"a", 1}, {"b", 1}, {"c", 1}};
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    std::string key = std::to_string(rng() % 3000);
    key.append(rng() % 40, 'x');
    EXPECT_EQ(map.mutate_or_create<std::uint32_t>(bytes_of(key), count_up), ++reference[key]);
  }
  EXPECT_EQ(map.len(), reference.size());
  // A table that has just reached half full grows only on the next call, so this holds because the
  // final key count is not exactly half the capacity.
  EXPECT_FALSE(map.is_saturated());
  std::map<std::string, std::uint32_t> seen;
  map.for_each([&](common::Bytes key, Addr value) {
    seen[std::string(key.begin(), key.end())] = map.read<std::uint32_t>(value);
  });
  EXPECT_EQ(seen, reference);
  // One page is enough even if each key were new and of full length: 20,003 entries of at most 2 +
  // 43 + 4 = 49 bytes make 980,147, below 1,048,576.
  EXPECT_EQ(map.mem_usage(), map.capacity() * 8 + PAGE_SIZE);
}

TEST(ArenaHashMap, EqualHashesStaySeparateAndLongKeysAreCut) {
  MemoryArena arena;
  SharedArenaHashMap map = SharedArenaHashMap::with_capacity(100);
  EXPECT_EQ(map.capacity(), 64u);
  // Search for two short keys with the same hash.
  std::map<std::uint32_t, std::string> by_hash;
  std::string first, second;
  for (std::uint32_t i = 0; first.empty(); ++i) {
    const std::string key = std::to_string(i);
    // emplace keeps the earlier key when the hash is already present, so on a collision it->second
    // and key are two different strings.
    const auto [it, fresh] = by_hash.emplace(get_hash(bytes_of(key)), key);
    if (!fresh) first = it->second, second = key;
  }
  map.mutate_or_create<std::uint64_t>(bytes_of(first), &arena, [](auto) { return std::uint64_t{1}; });
  map.mutate_or_create<std::uint64_t>(bytes_of(second), &arena, [](auto) { return std::uint64_t{2}; });
  EXPECT_EQ(map.len(), 2u);
  // Returning *v needs the key to be found; the answer 1 shows that the second key, equal in hash,
  // neither replaced nor changed the first one's value.
  EXPECT_EQ(map.mutate_or_create<std::uint64_t>(bytes_of(first), &arena, [](auto v) { return *v; }), 1u);

  std::string long_key(70000, 'q');
  map.mutate_or_create<std::uint64_t>(bytes_of(long_key), &arena, [](auto) { return std::uint64_t{5}; });
  // The changed byte has index 69,999, beyond the 65,535 bytes kept, so both strings are one key
  // to the map and the value goes from 5 to 6.
  long_key.back() = 'z';
  EXPECT_EQ(map.mutate_or_create<std::uint64_t>(bytes_of(long_key), &arena, [](auto v) { return *v + 1; }), 6u);
  std::size_t longest = 0;
  map.for_each(arena, [&](common::Bytes key, Addr) { longest = std::max(longest, key.size()); });
  EXPECT_EQ(longest, MAX_KEY_LEN);
}

}  // namespace
}  // namespace scrivel::stacker
