/*
 * Checks the composite body from both sides: written bytes are compared with fixed layouts and
 * read back by address, and broken bodies must fail to open with a given error. The well-formed
 * bodies come from a helper that writes through an in-memory directory, while the damaged ones are
 * literal bytes. One test instead carries field norms through a managed directory, using the
 * composite classes as template arguments.
 */
#include "scrivel/directory/composite_file.h"

#include <gtest/gtest.h>

#include "scrivel/common/panic.h"
#include "scrivel/directory/managed_directory.h"
#include "scrivel/directory/ram_directory.h"
#include "scrivel/fieldnorm/reader.h"
#include "scrivel/fieldnorm/serializer.h"
#include "scrivel/directory/directory_testing.h"

namespace scrivel::directory::composite_file_test {
namespace {

using ByteVec = std::vector<std::uint8_t>;
using schema::Field;

using testing::read_all;

// Writes parts (field, bytes) in order and returns the body.
ByteVec composite_body(const std::vector<std::pair<std::uint32_t, ByteVec>>& parts) {
  auto dir = RamDirectory::create();
  auto write = CompositeWrite::wrap(dir.open_write("f"));
  for (const auto& [field, bytes] : parts) write.for_field(Field(field)).write_all(bytes);
  // Must come before the read below, because the part table is appended here.
  write.close();
  return dir.atomic_read("f");
}

TEST(CompositeFile, GoldenBodies) {
  EXPECT_EQ(composite_body({}), (ByteVec{0x80, 0x01, 0x00, 0x00, 0x00}));
  // After the three part bytes come count 1 (0x81), delta 0 (0x80), field 1 in four bytes and idx
  // 0 (0x80): seven table bytes, hence the trailing 07. The high bit marks the last byte of a
  // VInt.
  EXPECT_EQ(composite_body({{1, {7, 8, 9}}}),
            (ByteVec{7, 8, 9, 0x81, 0x80, 0x01, 0x00, 0x00, 0x00, 0x80, 0x07, 0x00, 0x00, 0x00}));
}

TEST(CompositeFile, PartsReadBackWithoutCopies) {
  const ByteVec body = composite_body({{0, {1, 2, 3, 4, 5}}, {2, {}}, {7, {6}}});
  const auto file = CompositeFile::open(common::FileSlice::from_vec(body));
  EXPECT_EQ(read_all(*file.open_read(Field(0))), (ByteVec{1, 2, 3, 4, 5}));
  // Field 2 starts and ends at offset 5: a part written empty is present, unlike field 1 below,
  // which was never opened.
  ASSERT_TRUE(file.open_read(Field(2)).has_value());
  EXPECT_EQ(file.open_read(Field(2))->len(), 0u);
  EXPECT_EQ(read_all(*file.open_read(Field(7))), (ByteVec{6}));
  EXPECT_FALSE(file.open_read(Field(1)).has_value());
  EXPECT_FALSE(file.open_read_with_idx(Field(0), 1).has_value());
  EXPECT_FALSE(CompositeFile::empty().open_read(Field(0)).has_value());
}

TEST(CompositeFile, SecondOpeningOfAnAddressIsRefused) {
  auto dir = RamDirectory::create();
  auto write = CompositeWrite::wrap(dir.open_write("f"));
  write.for_field(Field(3));
  // Another idx makes another address, so this is accepted although field 3 already has a part.
  write.for_field_with_idx(Field(3), 1);
  EXPECT_THROW(write.for_field(Field(3)), common::Panic);
}

TEST(CompositeFile, CarriesFieldNormsThroughTheManagedDirectory) {
  auto dir = ManagedDirectory::wrap(RamDirectory::create().box_clone());
  fieldnorm::FieldNormsSerializer<CompositeWrite> serializer(
      CompositeWrite::wrap(dir.open_write("seg.fieldnorm")));
  serializer.serialize_field(Field(1), ByteVec{3, 1, 4});
  serializer.close();
  const auto readers =
      fieldnorm::FieldNormReaders<CompositeFile>::open(dir.open_read("seg.fieldnorm"));
  ASSERT_TRUE(readers.get_field(Field(1)).has_value());
  // Index 2 picks the third byte of {3, 1, 4}.
  EXPECT_EQ(readers.get_field(Field(1))->fieldnorm_id(2), 4);
  EXPECT_FALSE(readers.get_field(Field(0)).has_value());
}

TEST(CompositeFile, DamagedBodiesAreRefused) {
  // The length near 4 GiB would wrap to a small number if 4 were added to it in 32 bits. The huge
  // count decodes to 2^57 - 1 but fills its whole 9-byte table, so the first delta finds nothing
  // to read. In the part beyond the parts, the table starts at 0 while the delta is 1.
  const struct {
    const char* name;
    ByteVec body;
    std::string error;
  } cases[] = {
      {"shorter than the length", {0x80, 0x01, 0x00}, "InvalidData"},
      {"table larger than the body", {0x80, 0x02, 0x00, 0x00, 0x00}, "InvalidData"},
      {"length near 4 GiB", {0x80, 0xFF, 0xFF, 0xFF, 0xFF}, "InvalidData"},
      {"count cut short",
       {0x01, 0x01, 0x00, 0x00, 0x00},
       "InvalidData: Reach end of buffer while reading VInt"},
      {"field cut short", {0x81, 0x80, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00}, "UnexpectedEof"},
      {"idx cut short",
       {0x81, 0x80, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00},
       "InvalidData: Reach end of buffer while reading VInt"},
      {"part beyond the parts",
       {0x81, 0x81, 0x01, 0x00, 0x00, 0x00, 0x80, 0x07, 0x00, 0x00, 0x00},
       "InvalidData: Composite file corrupted"},
      {"huge count",
       {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81, 0x09, 0x00, 0x00, 0x00},
       "InvalidData: Reach end of buffer while reading VInt"},
  };
  for (const auto& c : cases) {
    std::string error = "(no error)";
    try {
      CompositeFile::open(common::FileSlice::from_vec(c.body));
    } catch (const common::IoError& e) {
      error = std::string(common::io_error_kind_name(e.kind())) + ": " + e.message();
    }
    // Comparing a prefix lets a case name just the error kind or also the beginning of the
    // message.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
  }
}

}  // namespace
}  // namespace scrivel::directory::composite_file_test
