/*
 * Exercises files, locks, mappings, huge pages and the buffered writer on real files in a
 * temporary folder per test. io_error_of turns a thrown error into a value, so that its parts can
 * be compared one by one. The lock tests rely on two opens of one file conflicting even within a
 * process, and the huge page tests bound what the kernel may grant rather than demand it.
 */
#include "src/base/file.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "src/base/buffered_writer.h"
#include "src/base/huge_pages.h"
#include "src/base/io_error.h"
#include "src/base/mapping.h"
#include "src/base/base_testing.h"

namespace ruvonex::base {
namespace {

using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

void write_file(const std::string& path, const Bytes& bytes) {
  // O_TRUNC keeps no tail of longer old content. The temporary File closes at the end of the
  // statement, so callers can open or rename the path at once.
  File::open(path, O_WRONLY | O_CREAT | O_TRUNC).write_all_at(bytes, 0);
}

// The IoError f throws; fails the test when it throws none.
template <typename F>
IoError io_error_of(F&& f) {
  try {
    f();
  } catch (const IoError& e) {
    return e;
  }
  // ADD_FAILURE does not stop the test, so a placeholder error is returned for the caller's
  // comparisons. Exceptions of other types pass through.
  ADD_FAILURE() << "no IoError";
  return IoError(IoOp::Open, IoProblem::Other, "none", "");
}

TEST(File, ReadsWritesAndSizes) {
  TempDir dir;
  const File f = File::open(dir.file("a"), O_RDWR | O_CREAT);
  f.write_all_at(Bytes{1, 2, 3, 4}, 0);
  // The file ends at 4, so writing one byte at 6 makes the size 7 and leaves bytes 4 and 5 zero.
  f.write_all_at(Bytes{9}, 6);  // leaves a hole of zeros
  EXPECT_EQ(f.size(), 7u);
  Bytes out(10);
  EXPECT_EQ(f.read_at(out, 0), 7u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), (Bytes{1, 2, 3, 4, 0, 0, 9}));
  f.set_size(2);
  EXPECT_EQ(read_file(dir.file("a")), (Bytes{1, 2}));
  // The file holds 2 bytes at this point, so the reservation also has to raise its size.
  f.reserve(4096);
  EXPECT_EQ(f.size(), 4096u);
}

TEST(File, FailuresNameTheOperationAndThePath) {
  TempDir dir;
  const std::string missing = dir.file("missing");
  write_file(dir.file("short"), Bytes{1, 2});
  const File short_file = File::open(dir.file("short"), O_RDONLY);
  write_file(dir.file("big"), Bytes(100, 7));

  struct Case {
    const char* name;
    std::function<void()> call;
    IoOp op;
    IoProblem problem;
    int code;
    std::string path;
    std::string detail;
  };
  // The lambdas capture by reference and run in the loop below, so the files and paths they use
  // are declared before the table. The code is an errno for System problems and 0 for those found
  // without a failed system call.
  const std::vector<Case> cases = {
      {"open missing", [&] { File::open(missing, O_RDONLY); }, IoOp::Open, IoProblem::System,
       ENOENT, missing, std::strerror(ENOENT)},
      {"read past end",
       [&] {
         Bytes out(3);
         short_file.read_exact_at(out, 0);
       },
       IoOp::Read, IoProblem::UnexpectedEof, 0, dir.file("short"), SHORT_READ_TEXT},
      {"file over the cap", [&] { read_file(dir.file("big"), 99); }, IoOp::Read,
       IoProblem::InvalidInput, 0, dir.file("big"), "larger than 99 bytes"},
      {"list a missing folder", [&] { list_folder(missing); }, IoOp::List, IoProblem::System,
       ENOENT, missing, std::strerror(ENOENT)},
      {"rename a missing file", [&] { rename(missing, dir.file("b")); }, IoOp::Rename,
       IoProblem::System, ENOENT, dir.file("b"), std::strerror(ENOENT)},
      {"link over an existing name", [&] { link(dir.file("short"), dir.file("big")); }, IoOp::Link,
       IoProblem::System, EEXIST, dir.file("big"), std::strerror(EEXIST)},
  };
  for (const auto& c : cases) {
    const IoError e = io_error_of(c.call);
    EXPECT_EQ(e.op(), c.op) << c.name;
    EXPECT_EQ(e.problem(), c.problem) << c.name;
    EXPECT_EQ(e.code(), c.code) << c.name;
    EXPECT_EQ(e.path(), c.path) << c.name;
    EXPECT_EQ(e.detail(), c.detail) << c.name;
    // The message joins path and detail and leaves the operation out, which is why op() is
    // compared separately.
    EXPECT_EQ(std::string(e.what()), c.path + ": " + c.detail) << c.name;
  }
}

TEST(File, FolderCalls) {
  TempDir dir;
  write_file(dir.file("x"), Bytes{1});
  EXPECT_TRUE(exists(dir.file("x")));
  EXPECT_EQ(list_folder(dir.path().string()), std::vector<std::string>{"x"});
  EXPECT_TRUE(sync_folder(dir.path().string()));
  EXPECT_FALSE(sync_folder(dir.file("nothing")));
  EXPECT_TRUE(modification_time(dir.file("x")).has_value());
  EXPECT_FALSE(modification_time(dir.file("nothing")).has_value());
  remove_file(dir.file("x"));
  remove_file(dir.file("x"));  // a missing file is no error
  EXPECT_FALSE(try_remove_file(dir.file("x")));
  EXPECT_FALSE(exists(dir.file("x")));

  EXPECT_EQ(parent_folder("a"), ".");
  EXPECT_EQ(parent_folder("/a"), "/");
  EXPECT_EQ(parent_folder("d/e/a"), "d/e");
}

TEST(File, ExclusiveLockIsHeldAgainstASecondOpen) {
  TempDir dir;
  const File first = File::open(dir.file("db"), O_RDWR | O_CREAT);
  const File second = File::open(dir.file("db"), O_RDWR);
  // flock ties a lock to the open file description, not to the process, so the second open is
  // refused here too.
  EXPECT_TRUE(first.try_lock_exclusive());
  EXPECT_FALSE(second.try_lock_exclusive());
}

TEST(File, ReopenGivesAnOpenFileOfItsOwn) {
  TempDir dir;
  const File first = File::open(dir.file("db"), O_RDWR | O_CREAT);
  ASSERT_TRUE(first.try_lock_exclusive());
  File again = first.reopen(O_RDWR);
  EXPECT_TRUE(again.is_at_path());
  // A lock of the first open file holds against the second, as against any
  // other open; a duplicated descriptor would share it.
  EXPECT_FALSE(again.try_lock_exclusive());
  again.close();

  write_file(dir.file("other"), Bytes{1});
  // The name now leads to another inode while first still holds the old one, so reopen finds the
  // mismatch and reports ESTALE.
  rename(dir.file("other"), dir.file("db"));
  EXPECT_FALSE(first.is_at_path());
  EXPECT_EQ(io_error_of([&] { first.reopen(O_RDWR); }).code(), ESTALE);
  // Now the name leads nowhere, so is_at_path answers no because stat fails, not because the
  // inodes differ.
  remove_file(dir.file("db"));
  EXPECT_FALSE(first.is_at_path());
}

TEST(Mapping, SharedWritesReachTheFileAndReadOnlySeesThem) {
  TempDir dir;
  const File f = File::open(dir.file("m"), O_RDWR | O_CREAT);
  f.set_size(8192);
  SharedMapping map = SharedMapping::map(f, 8192);
  map.bytes()[5000] = 42;
  // Neither start nor length is a multiple of the page size, so flush_range has to accept
  // unaligned ranges.
  map.flush_range(4999, 2);
  const ReadOnlyMapping ro = ReadOnlyMapping::map_file(dir.file("m"));
  ASSERT_EQ(ro.size(), 8192u);
  EXPECT_EQ(ro.bytes()[5000], std::byte{42});
  // A shared mapping of length 0 is an error, while the empty file below maps to a null pointer
  // without one.
  EXPECT_EQ(io_error_of([&] { SharedMapping::map(f, 0); }).problem(), IoProblem::InvalidInput);

  write_file(dir.file("empty"), {});
  EXPECT_EQ(ReadOnlyMapping::map_file(dir.file("empty")).data(), nullptr);
  const std::byte raw[3] = {std::byte{1}, std::byte{2}, std::byte{3}};
  const ReadOnlyMapping copy = ReadOnlyMapping::copy_of(raw);
  // Even three bytes copied from the stack must start at a page boundary, as a file mapping does.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(copy.data()) % 4096, 0u);
  EXPECT_EQ(std::vector<std::byte>(copy.bytes().begin(), copy.bytes().end()),
            std::vector<std::byte>(raw, raw + 3));
  EXPECT_TRUE(advise(copy.bytes(), Advice::Random));
}

TEST(HugePages, MovingAFileMappingKeepsEveryByteAndTheMappingReleasable) {
  // A file of a bit over two and a half huge pages, from the start and
  // from some offset: the whole stretches inside (at least one) move, the
  // ends stay; the bytes read the same and the mapping unmaps as one.
  TempDir dir;
  const std::size_t size = (5u << 20) + 4096 * 3;
  Bytes data(size);
  // i * 131 alone repeats every 256 bytes and would make all pages alike; adding the page number
  // tells a page from its neighbours.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + i / 4096);
  write_file(dir.file("h"), data);
  for (const std::size_t offset : {std::size_t{0}, std::size_t{4096 * 3}}) {
    const ReadOnlyMapping file = ReadOnlyMapping::map_file(dir.file("h"));
    const std::span<const std::byte> part = file.bytes().subspan(offset);
    const std::size_t moved = move_into_huge_pages(part);
    const auto first = reinterpret_cast<std::uintptr_t>(part.data());
    // Rounds the start up and the end down to 2 MiB. A part of 5 MiB + 12 KiB starting 1 MiB past
    // a boundary runs from 2 to 6 MiB, which gives 4 MiB.
    const std::size_t whole =
        ((first + part.size()) / (2u << 20) - (first + (2u << 20) - 1) / (2u << 20)) * (2u << 20);
    // Rounding loses less than 2 MiB at each end, so parts of 5 MiB or more hold a whole stretch
    // wherever the mapping lands.
    EXPECT_GT(whole, 0u);
    EXPECT_EQ(moved, whole) << offset;
    // Compares the whole mapping, not just the part, so the bytes before offset and the unmoved
    // ends are checked too.
    EXPECT_EQ(std::memcmp(file.data(), data.data(), size), 0) << offset;
  }
  EXPECT_EQ(move_into_huge_pages({}), 0u);
}

TEST(HugePages, HugeMappedBytesCountsOnlyTheAskedRange) {
  // Small pages only: nothing is reported, however large the range.
  const std::size_t size = 8u << 20;
  void* raw = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(raw, MAP_FAILED);
  // Has to come before the memset, whose first touch of each page is what allocates it.
  ASSERT_EQ(::madvise(raw, size, MADV_NOHUGEPAGE), 0);
  // Makes the range resident, so that the 0 expected below is not merely due to absent memory.
  std::memset(raw, 1, size);
  const std::span<const std::byte> small(static_cast<const std::byte*>(raw), size);
  EXPECT_EQ(huge_mapped_bytes(small), 0u);
  EXPECT_EQ(huge_mapped_bytes({}), 0u);
  ::munmap(raw, size);

  // Moved pages may come back as huge pages; whatever the kernel reports,
  // a range is credited with no more than its own bytes.
  TempDir dir;
  write_file(dir.file("h"), Bytes(size + 4096, 7));
  const ReadOnlyMapping file = ReadOnlyMapping::map_file(dir.file("h"));
  const std::size_t moved = move_into_huge_pages(file.bytes());
  ASSERT_GT(moved, 0u);
  const std::size_t whole = huge_mapped_bytes(file.bytes());
  EXPECT_LE(whole, file.size());
  // One small page at the start, one inside and the last one. Crediting a whole huge page to such
  // a range would give 2 MiB instead of at most 4096 bytes.
  for (const std::size_t offset : {std::size_t{0}, std::size_t{3} << 20, size}) {
    EXPECT_LE(huge_mapped_bytes(file.bytes().subspan(offset, 4096)), 4096u) << offset;
  }
  // Stands after the upper bounds, so those are checked even where the kernel gives no huge pages.
  if (whole == 0) GTEST_SKIP() << "no huge pages handed out here";
  EXPECT_GE(whole, std::size_t{2} << 20);
}

TEST(BufferedWriter, WritesEveryByteInOrderAcrossTheBuffer) {
  TempDir dir;
  const File f = File::open(dir.file("w"), O_RDWR | O_CREAT);
  Bytes expected = {0xAA, 0xBB};  // before the writer's start offset
  f.write_all_at(expected, 0);
  {
    // A 16-byte buffer starting at file offset 2, small enough for the writes below to overrun it.
    BufferedWriter w(&f, 16, 2);
    w.write_le(std::uint32_t{0x01020304});
    expected.insert(expected.end(), {4, 3, 2, 1});
    const Bytes large(40, 9);  // larger than the buffer: bypasses it
    // Four bytes are still buffered here and must reach the file before these 40, or the order
    // breaks.
    w.write(large);
    expected.insert(expected.end(), large.begin(), large.end());
    // Twenty zeros exceed the buffer, so they cannot be written in one filling.
    w.write_zeros(20);
    expected.insert(expected.end(), 20, 0);
    w.write(Bytes{5, 6});
    expected.insert(expected.end(), {5, 6});
    // Counts from the start of the file, buffered bytes included: 2 + 4 + 40 + 20 + 2 = 68.
    EXPECT_EQ(w.position(), expected.size());
    w.flush();
  }
  EXPECT_EQ(read_file(dir.file("w")), expected);
}

}  // namespace
}  // namespace ruvonex::base
