/*
 * Checks the store writer and reader against each other and against fixed bytes. The helpers write
 * strings to a RAM directory, take the finished body and open it, so a test can damage single
 * bytes in between. Golden bodies pin the format, round trips cover both compressors and both
 * threading modes, and the damage tests separate faults that open refuses from those that surface
 * at a lookup.
 */
#include <gtest/gtest.h>

#include <string>

#include "scrivel/common/bitset.h"
#include "scrivel/directory/ram_directory.h"
#include "scrivel/error/error.h"
#include "scrivel/fastfield/alive_bitset.h"
#include "scrivel/schema/document/binary_serializer.h"
#include "scrivel/schema/text_options.h"
#include "scrivel/store/store_reader.h"
#include "scrivel/store/store_writer.h"
#include "src/base/endian.h"

namespace scrivel::store {
namespace {

using ByteVec = std::vector<std::uint8_t>;
using error::ScrivelError;

ByteVec bytes_of(std::string_view text) { return ByteVec(text.begin(), text.end()); }
std::string text_of(const common::SharedBytes& b) {
  return std::string(b.data(), b.data() + b.len());
}

// The i % 7 dots give neighbours different lengths, so a wrong offset shows in the text; number 9
// ends in two dots.
std::string doc_text(std::uint32_t i) {
  return "document number " + std::to_string(i) + std::string(i % 7, '.');
}

struct StoreOptions {
  Compressor compressor = Compressor::None;
  std::size_t block_size = DEFAULT_BLOCK_SIZE;
  bool dedicated_thread = false;
};

// The body of a store holding docs.
ByteVec write_store(const std::vector<std::string>& docs, StoreOptions options = {}) {
  auto dir = directory::RamDirectory::create();
  StoreWriter writer(dir.open_write("s"), options.compressor, options.block_size,
                     options.dedicated_thread);
  for (const auto& d : docs) writer.store_bytes(bytes_of(d));
  // The index and footer are written by close, so the body is complete only after it.
  writer.close();
  return dir.atomic_read("s");
}

StoreReader open_store(const ByteVec& body, std::size_t cache_blocks = 4) {
  return StoreReader::open(common::FileSlice::from_vec(body), cache_blocks);
}

TEST(Store, GoldenBodies) {
  for (const Compressor c : {Compressor::None, Compressor::Lz4}) {
    // An index of zero layers is the single byte 0x80, since a VInt marks its last byte with the
    // high bit. The footer follows: version 2 in 4 bytes, offset 0 in 8, the compressor id and 15
    // zeros, 28 bytes in all.
    ByteVec empty = {0x80, 0x02, 0x00, 0x00, 0x00, 0, 0,
                     0,    0,    0,    0,    0,    0, static_cast<std::uint8_t>(c)};
    empty.insert(empty.end(), 15, 0);
    EXPECT_EQ(write_store({}, {c}), empty);
  }
  ByteVec one = bytes_of("0123456789");
  one.insert(one.end(), {0, 0, 0, 0, 1, 0, 0, 0});                    // block: offsets, count
  // One layer ending at byte 5, then its block: one checkpoint, first document 0, first byte 0, 1
  // document, 18 bytes (0x92 is 0x80 + 18).
  one.insert(one.end(), {0x81, 0x85, 0x81, 0x80, 0x80, 0x81, 0x92});  // skip index
  one.insert(one.end(), {2, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0, 0});    // version, offset, id
  one.insert(one.end(), 15, 0);
  EXPECT_EQ(write_store({"0123456789"}), one);
  ASSERT_EQ(one.size(), 53u);
  const auto reader = open_store(one);
  EXPECT_EQ(text_of(reader.get_document_bytes(0)), "0123456789");
  try {
    reader.get_document_bytes(1);
    ADD_FAILURE();
  } catch (const ScrivelError& e) {
    EXPECT_STREQ(e.what(), "An invalid argument was passed: 'Failed to lookup Doc #1.'");
  }
  EXPECT_THROW(open_store(write_store({})).get_document_bytes(0), ScrivelError);
}

// A skip index block holds 8 checkpoints, so the ninth forces a second block and with it a layer
// above.
TEST(Store, NineBlocksMakeTwoLayers) {
  // One document per block: each is larger than the block size.
  std::vector<std::string> docs;
  for (int i = 0; i < 9; ++i) docs.push_back(std::string(20, static_cast<char>('a' + i)));
  const ByteVec body = write_store(docs, {Compressor::None, 16});
  // The footer is 28 bytes and starts with the 4-byte version, so the offset sits 24 from the end.
  const std::uint64_t offset =
      ruvonex::base::load_le<std::uint64_t>(body.data() + body.size() - 24);
  const ByteVec index(body.begin() + static_cast<long>(offset), body.end() - 28);
  // Blocks are 28 bytes (20, one offset, the count). Layer 0: a block of
  // 8 checkpoints (19 bytes), then one of 1 (6 bytes); layer 1: one block of
  // 2 checkpoints spanning them (7 bytes). Layer ends 7 and 32.
  ByteVec expected = {0x82, 0x87, 0xa0, 0x82, 0x80, 0x80, 0x88, 0x93, 0x81, 0x86, 0x88, 0x80, 0x80};
  // Layer 1 stands before layer 0 in the file. Each pair here is 1 document and 28 bytes (0x9c is
  // 0x80 + 28).
  for (int i = 0; i < 8; ++i) expected.insert(expected.end(), {0x81, 0x9c});
  // The second block starts at document 8 and byte 224, which takes two VInt bytes, low bits
  // first: 0x60 + 1 * 128.
  expected.insert(expected.end(), {0x81, 0x88, 0x60, 0x81, 0x81, 0x9c});
  EXPECT_EQ(index, expected);
  const auto reader = open_store(body);
  for (std::uint32_t i = 0; i < 9; ++i) EXPECT_EQ(text_of(reader.get_document_bytes(i)), docs[i]);
  EXPECT_EQ(reader.block_checkpoint(8), (Checkpoint{8, 9, 224, 252}));
}

TEST(Store, ManyDocumentsReadBackUnderEveryMode) {
  std::vector<std::string> docs;
  for (std::uint32_t i = 0; i < 3000; ++i) docs.push_back(doc_text(i));
  for (const Compressor c : {Compressor::None, Compressor::Lz4}) {
    for (const bool dedicated : {false, true}) {
      const ByteVec body = write_store(docs, {c, 1024, dedicated});
      const auto reader = open_store(body);
      EXPECT_EQ(reader.decompressor(), c);
      for (std::uint32_t i = 0; i < docs.size(); i += 97)
        EXPECT_EQ(text_of(reader.get_document_bytes(i)), docs[i]);
      // Steps of 97 end at 2910, so the last document is checked on its own.
      EXPECT_EQ(text_of(reader.get_document_bytes(2999)), docs[2999]);
      EXPECT_THROW(reader.get_document_bytes(3000), ScrivelError);

      // Doc 2 deleted: iteration skips it and keeps the others' own bytes.
      auto alive = common::BitSet::with_max_value_and_full(3000);
      alive.remove(2);
      std::vector<std::uint8_t> alive_bytes;
      alive.serialize(alive_bytes);
      const auto alive_set =
          fastfield::AliveBitSet::open(common::SharedBytes::from_vec(alive_bytes));
      std::vector<DocId> seen;
      reader.iter_raw(&alive_set, [&](DocId doc, const common::SharedBytes& bytes) {
        if (text_of(bytes) != docs[doc]) ADD_FAILURE() << doc;
        seen.push_back(doc);
      });
      ASSERT_EQ(seen.size(), 2999u);
      EXPECT_EQ(seen[2], 3u);
    }
  }
  const ByteVec lz4 = write_store(docs, {Compressor::Lz4});
  EXPECT_LT(lz4.size(), write_store(docs, {Compressor::None}).size() / 2);
}

TEST(Store, StoredDocumentsDecode) {
  schema::SchemaBuilder builder;
  const schema::Field id = builder.add_text_field("id", schema::TextOptions().set_stored());
  const schema::Schema schema = builder.build();
  auto dir = directory::RamDirectory::create();
  StoreWriter writer(dir.open_write("s"), Compressor::Lz4, DEFAULT_BLOCK_SIZE, true);
  for (const char* text : {"first", "second"}) {
    schema::document::CompactDoc doc;
    doc.add_field_value(id, std::string_view(text));
    writer.store(doc, schema);
  }
  writer.close();
  const auto reader = open_store(dir.atomic_read("s"));
  const schema::document::CompactDoc second = reader.get(1);
  const schema::document::CompactDoc expected = [&] {
    schema::document::CompactDoc doc;
    doc.add_field_value(id, std::string_view("second"));
    return doc;
  }();
  std::vector<std::uint8_t> got_bytes, want_bytes;
  schema::document::BinaryDocumentSerializer(got_bytes, schema).serialize_doc(second);
  schema::document::BinaryDocumentSerializer(want_bytes, schema).serialize_doc(expected);
  EXPECT_EQ(got_bytes, want_bytes);
  // Bytes that do not decode as a document.
  const auto raw = open_store(write_store({"\xff\xff\xff"}));
  try {
    raw.get(0);
    ADD_FAILURE();
  } catch (const ScrivelError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::DeserializeError);
  }
}

TEST(Store, CacheCountsHitsAndMisses) {
  const ByteVec body = write_store({"a", "b"});
  // Both documents share one block. With capacity 0 each lookup decompresses it, giving 2 misses.
  // With capacity 1 the first lookup misses and fills the cache, and the second hits.
  for (const std::size_t blocks : {std::size_t{0}, std::size_t{1}}) {
    const auto reader = open_store(body, blocks);
    reader.get_document_bytes(0);
    reader.get_document_bytes(1);
    EXPECT_EQ(reader.cache().misses(), blocks == 0 ? 2u : 1u);
    EXPECT_EQ(reader.cache().hits(), blocks == 0 ? 0u : 1u);
  }
}

TEST(Store, StackAppendsAWholeStore) {
  // Block size 4 puts each source document in its own block (2 + 8 > 4), so several checkpoints
  // have to be shifted.
  const ByteVec source_body = write_store({"s0", "s1", "s2"}, {Compressor::Lz4, 4});
  const auto source = open_store(source_body);
  auto dir = directory::RamDirectory::create();
  StoreWriter writer(dir.open_write("s"), Compressor::Lz4, 1024, true);
  for (int i = 0; i < 5; ++i) writer.store_bytes(bytes_of("d" + std::to_string(i)));
  // The five documents are still buffered here (10 + 40 is below 1024) and must be flushed first
  // to keep ids 0 to 4. The document stored next checks that numbering goes on after the stacked
  // store, at 8.
  writer.stack(source);
  writer.store_bytes(bytes_of("after"));
  writer.close();
  const auto merged = open_store(dir.atomic_read("s"));
  const char* expected[] = {"d0", "d1", "d2", "d3", "d4", "s0", "s1", "s2", "after"};
  for (std::uint32_t i = 0; i < 9; ++i)
    EXPECT_EQ(text_of(merged.get_document_bytes(i)), expected[i]);
}

TEST(Store, DamagedStoresAreRefused) {
  const ByteVec good = write_store({"0123456789"});
  // In the 53-byte body the block takes bytes 0 to 17, the index 18 to 24, the version 25 to 28,
  // the offset 29 to 36 and the compressor id byte 37.
  auto with = [&](std::size_t at, std::uint8_t value) {
    ByteVec b = good;
    b[at] = value;
    return b;
  };
  // Two layers announced, the list of their ends cut inside a VInt.
  ByteVec cut_index = {0x82, 0x05};
  // Offset 0 makes the index start at the first byte. 0x05 lacks the high bit, so its VInt expects
  // another byte.
  DocStoreFooter{2, 0, Compressor::None}.serialize_into(cut_index);
  const struct {
    const char* name;
    ByteVec body;
    std::string error;
  } cases[] = {
      {"27 bytes", ByteVec(27, 0),
       "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=27)."},
      {"version 3", with(25, 3), "Invalid doc store version 3"},
      {"compressor 2", with(37, 2), "unknown compressor id 2"},
      {"offset beyond", with(29, 200), "doc store skip index offset 200"},
      {"layer count", with(18, 0xFF), "Reach end of buffer while reading VInt"},
      {"layer ends cut", cut_index, "Reach end of buffer while reading VInt"},
  };
  for (const auto& c : cases) {
    std::string error = "(no error)";
    try {
      open_store(c.body);
    } catch (const common::IoError& e) {
      error = e.message();
    }
    // Only the start of the message is compared, so the expected text may leave out trailing
    // detail. If open succeeds, "(no error)" fails the comparison.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
  }
  ByteVec v1 = good;
  v1[25] = 1;
  EXPECT_EQ(open_store(v1).doc_store_version(), 1u);
}

TEST(Store, DamagedBlocksFailTheLookup) {
  // The block's count claims more documents than the block holds.
  ByteVec bad_count = write_store({"0123456789"});
  // Byte 14 is the low byte of the count. 9 offsets need 36 bytes, but only 14 stand before the
  // count.
  bad_count[14] = 9;
  // The document range runs past the offset table.
  ByteVec bad_offset = write_store({"0123456789"});
  // Byte 10 is the low byte of the only offset. The document would start at 12, past its end at
  // 10.
  bad_offset[10] = 12;
  for (const ByteVec& body : {bad_count, bad_offset}) {
    // Opening does not look inside the blocks, so both bodies are accepted here and fail at the
    // lookup.
    const auto reader = open_store(body);
    EXPECT_THROW(reader.get_document_bytes(0), ScrivelError);
  }
}

TEST(Store, Lz4LengthPrefixIsBoundedByTheCompressedSize) {
  ByteVec stored;
  compress_block(Compressor::Lz4, bytes_of("abcabcabcabc"), stored);
  EXPECT_EQ(text_of(decompress_block(Compressor::Lz4, common::SharedBytes::from_vec(stored))),
            "abcabcabcabc");
  // The prefix holds the decompressed size. The values tried are the largest possible, one more
  // than 255 times the compressed bytes, and 11 and 13 on either side of the true 12.
  const std::uint32_t lengths[] = {
      0xFFFFFFFFu, static_cast<std::uint32_t>((stored.size() - 4) * 255 + 1), 11, 13};
  for (const std::uint32_t length : lengths) {
    ByteVec bad = stored;
    ruvonex::base::store_le<std::uint32_t>(bad.data(), length);
    try {
      decompress_block(Compressor::Lz4, common::SharedBytes::from_vec(bad));
      ADD_FAILURE() << length;
    } catch (const common::IoError& e) {
      EXPECT_EQ(e.kind(), common::IoErrorKind::InvalidData) << length;
    }
  }
  EXPECT_THROW(decompress_block(Compressor::Lz4, common::SharedBytes::from_vec(ByteVec{1, 0, 0})),
               common::IoError);

  // 9 MB could expand past 2 GiB, more than LZ4 ever writes in one block:
  // refused from the prefix alone, before anything is sized by it.
  ByteVec huge(4 + 9'000'000, 0);
  // 9,000,000 * 255 is 2,295,000,000, so the expansion ratio alone would let this length pass;
  // 0x7E000001 is one above the largest input LZ4 accepts.
  ruvonex::base::store_le<std::uint32_t>(huge.data(), 0x7E000001u);
  try {
    decompress_block(Compressor::Lz4, common::SharedBytes::from_vec(huge));
    ADD_FAILURE();
  } catch (const common::IoError& e) {
    EXPECT_NE(e.message().find("claims 2113929217 bytes"), std::string::npos) << e.message();
  }
}

// A sink whose writes fail after `budget` bytes.
class FailingSink final : public common::TerminatingWrite {
 public:
  explicit FailingSink(std::size_t budget) : budget_(budget) {}
  std::size_t write(common::Bytes bytes) override {
    if (bytes.size() > budget_) throw common::IoError(common::IoErrorKind::Other, "disk full");
    budget_ -= bytes.size();
    return bytes.size();
  }
  void flush() override {}
  void terminate_ref(common::AntiCallToken) override {}

 private:
  std::size_t budget_;
};

TEST(Store, CompressorThreadErrorsReachTheCaller) {
  // Block size 16 sends each document to the thread as its own block, and a budget of 0 fails the
  // first non-empty write that reaches the sink.
  StoreWriter writer(
      std::make_unique<common::TerminatingBufWriter>(std::make_unique<FailingSink>(0)),
      Compressor::None, 16, true);
  std::string error;
  try {
    // Blocks of 8 KiB push past the buffer to the failing sink.
    for (int i = 0; i < 100; ++i) writer.store_bytes(ByteVec(9000, 1));
    writer.close();
  } catch (const common::IoError& e) {
    error = e.message();
  }
  EXPECT_EQ(error, "disk full");
  try {
    // The failed call has already joined the thread and taken its error, so another attempt
    // reports the join instead.
    writer.close();
    ADD_FAILURE();
  } catch (const common::IoError& e) {
    EXPECT_EQ(e.message(), "Thread already joined.");
  }
}

}  // namespace
}  // namespace scrivel::store
