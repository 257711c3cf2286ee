/*
 * Checks that slices of files and shared buffers keep their offsets right when cuts are stacked,
 * and that a bad range stops with an exact message. Most inputs are counting bytes, so a byte's
 * value is its offset in the source and an expected vector such as {3, 4} tells which positions
 * were read. Failing calls go through error_of, whose result is compared with the literal text.
 */
#include "scrivel/common/file_slice.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "scrivel/common/panic.h"
#include "src/base/base_testing.h"

namespace scrivel::common {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// Each byte equals its offset for n up to 256; beyond that the 8-bit counter wraps to 0.
ByteVec iota_bytes(std::size_t n) {
  ByteVec v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

ByteVec as_vec(const SharedBytes& b) { return ByteVec(b.as_slice().begin(), b.as_slice().end()); }

using ruvonex::base::testing::error_of;

TEST(FileSlice, SlicingComposesOnTheHandle) {
  const FileSlice file = FileSlice::from_vec(iota_bytes(10));
  // The inner range counts from the outer start: 2 + 1 = 3 and 2 + 3 = 5.
  EXPECT_EQ(as_vec(file.slice(2, 10).slice(1, 3).read_bytes()), (ByteVec{3, 4}));
  EXPECT_EQ(file.slice(2, 10).slice(1, 3).range(), (ByteRange{3, 5}));
  EXPECT_EQ(as_vec(file.slice_from_end(3).read_bytes()), (ByteVec{7, 8, 9}));
  EXPECT_EQ(as_vec(file.slice_from(8).read_bytes()), (ByteVec{8, 9}));
  // Covers both ends: at 0 the left part is empty, at 10 the right one.
  for (const std::uint64_t at : {0u, 4u, 10u}) {
    const auto [left, right] = file.split(at);
    EXPECT_EQ(left.len(), at);
    EXPECT_EQ(right.len(), 10 - at);
    EXPECT_EQ(right.range().start, at);
  }
  const auto [head, tail] = file.split_from_end(2);
  EXPECT_EQ(head.len(), 8u);
  EXPECT_EQ(as_vec(tail.read_bytes()), (ByteVec{8, 9}));
  EXPECT_EQ(as_vec(file.read_bytes_slice({4, 6})), (ByteVec{4, 5}));
  EXPECT_EQ(as_vec(file.slice(1, 9).read_bytes_async().get()), as_vec(file.slice(1, 9).read_bytes()));
  EXPECT_EQ(file.slice(2, 5).debug(), "FileSlice(SharedBytes(len=10), 2..5)");

  // A slice is itself a handle.
  const FileSlice nested(std::make_shared<const FileSlice>(file.slice(5, 10)));
  // nested covers 5..10 of file, so its offset 1 is byte 6.
  EXPECT_EQ(as_vec(nested.slice(1, 2).read_bytes()), (ByteVec{6}));
}

TEST(FileSlice, EmptySlices) {
  const FileSlice empty = FileSlice::empty();
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_TRUE(empty.is_empty());
  EXPECT_TRUE(empty.read_bytes().is_empty());
  EXPECT_TRUE(empty.slice(0, 0).is_empty());
  static constexpr std::uint8_t STATIC[] = {1, 2};
  EXPECT_EQ(FileSlice::from_bytes(SharedBytes::from_static(STATIC)).len(), 2u);
}

TEST(FileSlice, OutOfRangeStopsWithItsMessage) {
  const FileSlice file = FileSlice::from_vec(iota_bytes(10));
  // slice(11, 11) is refused although it is empty, because its start lies past 10. The ~0ull rows
  // use the largest 64-bit offset, where adding a base would wrap round.
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] { file.slice_to(11); }, "assertion failed: end <= orig_range.end"},
      {[&] { file.slice(11, 11); }, "assertion failed: start <= orig_range.end"},
      {[&] { file.slice(5, 4); }, "assertion failed: end >= start"},
      {[&] { file.slice(3, ~0ull); }, "assertion failed: end <= orig_range.end"},
      {[&] { file.slice(~0ull, ~0ull); }, "assertion failed: start <= orig_range.end"},
      {[&] { file.slice_from_end(11); }, "assertion failed: start <= orig_range.end"},
      {[&] { file.split_from_end(11); }, "assertion failed: end <= orig_range.end"},
      {[&] { file.read_bytes_slice({0, 11}); }, "end of requested range exceeds the fileslice length (11 > 10)"},
      {[&] { file.read_bytes_slice_async({0, 11}); }, "`to` exceeds the fileslice length"},
  };
  for (const auto& [op, message] : cases) EXPECT_EQ(error_of<Panic>(op), message);
}

TEST(SharedBytes, CutsAndReadsWithoutCopying) {
  SharedBytes bytes = SharedBytes::from_vec(iota_bytes(12));
  const std::uint8_t* base = bytes.data();
  // Comparing addresses, not contents, shows that the slice points into the same memory.
  EXPECT_EQ(bytes.slice(3, 5).data(), base + 3);
  const auto [left, right] = bytes.rsplit(4);
  EXPECT_EQ(left.len(), 8u);
  EXPECT_EQ(right.data(), base + 8);
  // These reads advance bytes itself by 1 + 4 + 2 = 7, which leaves 12 - 7 = 5 for the read into
  // buf.
  EXPECT_EQ(bytes.read_u8(), 0);
  EXPECT_EQ(bytes.read_u32(), 0x04030201u);
  EXPECT_EQ(as_vec(bytes.read_bytes_front(2)), (ByteVec{5, 6}));
  std::uint8_t buf[8];
  EXPECT_EQ(bytes.read(buf), 5u);  // fewer than asked: what remains
  EXPECT_TRUE(bytes.is_empty());
  EXPECT_THROW(bytes.read_u8(), IoError);
  EXPECT_THROW(bytes.read_u32(), IoError);
  EXPECT_EQ(error_of<Panic>([&l = left] { l.slice(2, 9); }), "range 2..9 out of bounds for a buffer of 8 bytes");
  EXPECT_THROW(left.rsplit(9), Panic);

  // The memory outlives the first handle.
  SharedBytes survivor;
  {
    // owner dies with this block, so survivor alone must keep the memory alive.
    const SharedBytes owner = SharedBytes::from_vec(ByteVec{7, 8, 9});
    survivor = owner.slice(1, 3);
  }
  EXPECT_EQ(as_vec(survivor), (ByteVec{8, 9}));
}

}  // namespace
}  // namespace scrivel::common
