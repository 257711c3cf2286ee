/*
 * Checks the term-info store from both sides: exact bytes and bit widths on the writing side,
 * equality after a round trip on the reading side. Most tests build a list of terms, turn it into
 * bytes with store_bytes and reopen it with open_store. Damage is tested by patching single header
 * or meta fields of a good store, which shows whether open or only a later get notices it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "scrivel/common/file_slice.h"
#include "scrivel/common/io_error.h"
#include "scrivel/termdict/term_info_store.h"
#include "src/base/endian.h"

namespace scrivel::termdict {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ruvonex::base::load_le;

// Term i: doc_freq i + 1, 10 postings bytes, 3 positions bytes from 100 on.
std::vector<TermInfo> regular_terms(std::size_t count) {
  // Each range starts where the one before ends, as the writer demands: i = 1 gives doc_freq 2,
  // postings 10 .. 20 and positions 103 .. 106.
  std::vector<TermInfo> terms;
  for (std::uint64_t i = 0; i < count; ++i) {
    terms.push_back(TermInfo{static_cast<std::uint32_t>(i + 1), {10 * i, 10 * (i + 1)}, {100 + 3 * i, 100 + 3 * (i + 1)}});
  }
  return terms;
}

Bytes store_bytes(const std::vector<TermInfo>& terms) {
  TermInfoStoreWriter writer;
  for (const auto& t : terms) writer.write_term_info(t);
  Bytes out;
  const std::uint64_t written = writer.serialize(&out);
  EXPECT_EQ(written, out.size());
  return out;
}

TermInfoStore open_store(Bytes bytes) { return TermInfoStore::open(common::FileSlice::from_vec(std::move(bytes))); }

// Spells the 39 bytes out from plain values instead of calling TermInfoBlockMeta::serialize, so a
// change of layout there makes the golden test fail.
Bytes meta_bytes(std::uint64_t offset, std::uint32_t doc_freq, std::uint64_t postings, std::uint32_t postings_len,
                 std::uint64_t positions, std::uint32_t positions_len, std::uint8_t df_bits, std::uint8_t p_bits,
                 std::uint8_t q_bits) {
  Bytes out;
  ruvonex::base::append_le(&out, offset);
  ruvonex::base::append_le(&out, doc_freq);
  ruvonex::base::append_le(&out, postings);
  ruvonex::base::append_le(&out, postings_len);
  ruvonex::base::append_le(&out, positions);
  ruvonex::base::append_le(&out, positions_len);
  out.insert(out.end(), {df_bits, p_bits, q_bits});
  return out;
}

TEST(TermInfoStore, GoldenBytesAt256And257Terms) {
  // Block 0: widths 9 (largest doc_freq 256), 12 (span 2560), 10 (span 768);
  // 255 records of 31 bits and the 22-bit end marker: 991 bytes.
  const Bytes meta0 = meta_bytes(0, 1, 0, 10, 100, 3, 9, 12, 10);
  // Term 2's record: postings 10, positions 3, doc_freq 2.
  const Bytes first_record = {0x0A, 0x30, 0x80, 0x00};

  const Bytes full = store_bytes(regular_terms(256));
  // 255 records of 31 bits and 22 bits of end marker make 7927 bits, rounded up to 991 bytes.
  ASSERT_EQ(full.size(), 16u + 39 + 991);
  EXPECT_EQ(load_le<std::uint64_t>(full.data()), 39u);
  EXPECT_EQ(load_le<std::uint64_t>(full.data() + 8), 256u);
  EXPECT_EQ(Bytes(full.begin() + 16, full.begin() + 55), meta0);
  // Postings 10 fill bits 0 .. 11, positions 3 start at bit 12 and doc_freq 2 at bit 22, which
  // gives 0x80300A, stored lowest byte first.
  EXPECT_EQ(Bytes(full.begin() + 55, full.begin() + 59), first_record);

  // 257: the second block holds one term, all in its meta; its bits are the
  // end marker alone: span 10 in 4 bits and span 3 in 2 bits, one byte.
  const Bytes more = store_bytes(regular_terms(257));
  ASSERT_EQ(more.size(), 16u + 78 + 991 + 1);
  EXPECT_EQ(load_le<std::uint64_t>(more.data()), 78u);
  EXPECT_EQ(load_le<std::uint64_t>(more.data() + 8), 257u);
  EXPECT_EQ(Bytes(more.begin() + 16, more.begin() + 55), meta0);
  // Ordinal 256 starts at postings 10 * 256 = 2560 and positions 100 + 3 * 256 = 868. Its doc_freq
  // width is 0 because no term follows the first.
  EXPECT_EQ(Bytes(more.begin() + 55, more.begin() + 94), meta_bytes(991, 257, 2560, 10, 868, 3, 0, 4, 2));
  // Span 10 in the low 4 bits and span 3 above them: 10 + 3 * 16 = 58 = 0x3A.
  EXPECT_EQ(more.back(), 0x3A);

  for (const std::size_t count : {256, 257}) {
    const auto terms = regular_terms(count);
    const auto store = open_store(store_bytes(terms));
    EXPECT_EQ(store.num_terms(), count);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(store.get(i), terms[i]) << i;
  }
}

// In the first case the leading doc_freq of 1000 must not count: the largest later one is 3, so 2
// bits, and the postings span of 9 takes 4. The single term still gets widths for its end marker,
// 3 bits for span 7 and 1 bit for span 1.
TEST(TermInfoStore, WidthsComeFromTheBlockItself) {
  const struct {
    const char* name;
    std::vector<TermInfo> terms;
    std::uint8_t df_bits, p_bits, q_bits;
  } cases[] = {
      // Same doc_freq after the first: only terms 2..n count.
      {"doc freqs", {{1000, {0, 5}, {0, 0}}, {3, {5, 6}, {0, 0}}, {3, {6, 9}, {0, 0}}}, 2, 4, 0},
      // Every term after the first has doc_freq 0; no positions.
      {"zero doc freqs", {{7, {40, 41}, {9, 9}}, {0, {41, 42}, {9, 9}}, {0, {42, 43}, {9, 9}}}, 0, 2, 0},
      {"one term", {{5, {1 << 20, (1 << 20) + 7}, {3, 4}}}, 0, 3, 1},
  };
  for (const auto& c : cases) {
    const Bytes bytes = store_bytes(c.terms);
    // The three widths are the last bytes of the first meta, which follows the 16-byte header.
    EXPECT_EQ(bytes[16 + 36], c.df_bits) << c.name;
    EXPECT_EQ(bytes[16 + 37], c.p_bits) << c.name;
    EXPECT_EQ(bytes[16 + 38], c.q_bits) << c.name;
    const auto store = open_store(bytes);
    for (std::size_t i = 0; i < c.terms.size(); ++i) EXPECT_EQ(store.get(i), c.terms[i]) << c.name << " " << i;
  }
}

TEST(TermInfoStore, RoundTripsRandomTerms) {
  std::mt19937_64 rng(11);
  // The counts lie around the block size of 256, and the fixed seed makes a failure repeatable.
  for (const std::size_t count : {1, 2, 255, 256, 257, 513, 2000}) {
    std::vector<TermInfo> terms;
    std::uint64_t postings = rng() % 100000;
    std::uint64_t positions = rng() % 100000;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t p_len = rng() % 3 == 0 ? rng() % 1000000 : rng() % 50;
      // A quarter or so of the terms get an empty positions range, whose start equals the next
      // term's start.
      const std::uint64_t q_len = rng() % 4 == 0 ? 0 : rng() % 300;
      terms.push_back(TermInfo{static_cast<std::uint32_t>(rng() % 4 == 0 ? rng() : rng() % 20),
                               {postings, postings + p_len},
                               {positions, positions + q_len}});
      postings += p_len;
      positions += q_len;
    }
    const auto store = open_store(store_bytes(terms));
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(store.get(i), terms[i]) << count << " " << i;
  }
}

TEST(TermInfoStoreWriter, RefusesWhatTheFormatCannotHold) {
  const std::uint64_t far = std::uint64_t{1} << 57;
  {
    TermInfoStoreWriter writer;
    writer.write_term_info(TermInfo{1, {0, 10}, {0, 0}});
    // The block spans 2^57 bytes, which takes 58 bits. The write itself succeeds, since widths are
    // computed only when serialize flushes the block.
    writer.write_term_info(TermInfo{1, {10, far}, {0, 0}});
    Bytes out;
    EXPECT_THROW(writer.serialize(&out), common::IoError);
  }
  {
    TermInfoStoreWriter writer;
    // One byte more than a 32-bit length can express.
    writer.write_term_info(TermInfo{1, {0, std::uint64_t{1} << 32}, {0, 0}});
    Bytes out;
    EXPECT_THROW(writer.serialize(&out), common::IoError);
  }
  TermInfoStoreWriter writer;
  writer.write_term_info(TermInfo{1, {0, 10}, {0, 0}});
  // The refused term is not kept, so the next call is still compared with the term that ends at
  // 10.
  EXPECT_THROW(writer.write_term_info(TermInfo{1, {11, 12}, {0, 0}}), std::logic_error);
  EXPECT_THROW(writer.write_term_info(TermInfo{1, {10, 9}, {0, 0}}), std::logic_error);
}

TEST(TermInfoStore, RefusesDamagedStores) {
  // 300 terms make two blocks, of 256 and 44 terms, with 78 bytes of metas.
  const Bytes good = store_bytes(regular_terms(300));
  auto expect_damaged_open = [](Bytes bytes) { EXPECT_THROW(open_store(std::move(bytes)), common::IoError); };
  expect_damaged_open(Bytes(15, 0));
  Bytes long_metas = good;
  // The size of the whole store is 16 more than what follows the header.
  ruvonex::base::store_le<std::uint64_t>(long_metas.data(), good.size());
  expect_damaged_open(long_metas);
  Bytes many_terms = good;
  // 1000 terms need 4 metas, 156 bytes, but only 78 are there.
  ruvonex::base::store_le<std::uint64_t>(many_terms.data() + 8, 1000);
  expect_damaged_open(many_terms);

  const auto store = open_store(good);
  EXPECT_THROW(store.get(300), common::IoError);
  Bytes wide = good;
  // open does not look inside the metas, so a bad width shows only when get decodes that block.
  wide[16 + 37] = 57;
  EXPECT_THROW(open_store(wide).get(1), common::IoError);
  Bytes far_block = good;
  ruvonex::base::store_le<std::uint64_t>(far_block.data() + 16 + 39, 1 << 20);
  // Ordinal 257 is the second term of its block and needs the bits; 256 would be answered from the
  // meta alone.
  EXPECT_THROW(open_store(far_block).get(257), common::IoError);
  // Bits cut short read as zeros, never past the data.
  const auto cut = open_store(Bytes(good.begin(), good.end() - 3));
  // The 3 missing bytes held the end of the last record and the end marker. open still succeeds,
  // as it measures only the header and the metas.
  for (std::uint64_t i = 0; i < 300; ++i) (void)cut.get(i);
}

}  // namespace
}  // namespace scrivel::termdict
