#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "scrivel/common/file_slice.h"
#include "scrivel/common/panic.h"
#include "scrivel/error/error.h"
#include "scrivel/postings/segment_postings.h"
#include "scrivel/postings/serializer.h"
#include "scrivel/termdict/termdict.h"
#include "src/base/bytes.h"
#include "src/base/endian.h"

namespace scrivel::postings::postings_test {
namespace {

using ByteVec = std::vector<std::uint8_t>;
using Option = IndexRecordOption;

struct Doc {
  DocId id;
  std::uint32_t tf;                      // the term frequency
  std::vector<std::uint32_t> positions;  // tf increasing positions, in fields with positions
};
struct TermSpec {
  std::string term;
  std::vector<Doc> docs;
  bool record_freq = true;
};
struct Field {
  Option mode;
  ByteVec terms, postings, positions;
  std::vector<termdict::TermInfo> infos;  // per term, as handed to the dictionary
};

using ruvonex::base::bytes_of;

Field write_field(Option mode, const std::vector<TermSpec>& terms,
                  std::optional<fieldnorm::FieldNormReader> norms = std::nullopt, std::uint64_t total_tokens = 0) {
  Field f{.mode = mode, .terms = {}, .postings = {}, .positions = {}, .infos = {}};
  common::VecWriter terms_out(&f.terms), postings_out(&f.postings), positions_out(&f.positions);
  FieldSerializer serializer(&terms_out, &postings_out, &positions_out, mode, total_tokens, std::move(norms));
  for (const TermSpec& t : terms) {
    const std::uint64_t postings_start = f.postings.size() - 8, positions_start = f.positions.size();
    serializer.new_term(bytes_of(t.term), static_cast<std::uint32_t>(t.docs.size()), t.record_freq);
    std::vector<std::uint32_t> deltas;
    for (const Doc& d : t.docs) {
      deltas.clear();
      std::uint32_t prev = 0;
      for (const std::uint32_t p : d.positions) {
        deltas.push_back(p - prev);
        prev = p;
      }
      serializer.write_doc(d.id, d.tf, deltas);
    }
    serializer.close_term();
    f.infos.push_back({static_cast<std::uint32_t>(t.docs.size()),
                       {postings_start, f.postings.size() - 8},
                       {mode.has_positions() ? positions_start : 0, mode.has_positions() ? f.positions.size() : 0}});
  }
  serializer.close();
  return f;
}

ByteVec record(const Field& f, std::size_t t) {
  const auto& r = f.infos[t].postings_range;
  return ByteVec(f.postings.begin() + 8 + static_cast<std::ptrdiff_t>(r.start),
                 f.postings.begin() + 8 + static_cast<std::ptrdiff_t>(r.end));
}

SegmentPostings open(const Field& f, std::size_t t, Option requested) {
  const termdict::TermInfo& info = f.infos[t];
  const Option option = f.mode.downgrade(requested);
  const auto body = common::SharedBytes::from_vec(f.postings).slice_from(8);
  auto block = BlockSegmentPostings::open(info.doc_freq, body.slice(info.postings_range.start, info.postings_range.end),
                                          f.mode, option);
  std::optional<positions::PositionReader> positions;
  if (option.has_positions()) {
    positions = positions::PositionReader::open(
        common::SharedBytes::from_vec(f.positions).slice(info.positions_range.start, info.positions_range.end));
  }
  return SegmentPostings(std::move(block), std::move(positions));
}

std::vector<Doc> consecutive_docs(std::uint32_t n, std::uint32_t tf) {
  std::vector<Doc> docs;
  for (DocId d = 0; d < n; ++d) {
    std::vector<std::uint32_t> positions(tf);
    for (std::uint32_t i = 0; i < tf; ++i) positions[i] = i;
    docs.push_back({d, tf, positions});
  }
  return docs;
}

TEST(PostingsFormat, SmallTermBytes) {
  const std::vector<TermSpec> term = {{"a", {{3, 1, {7}}, {10, 2, {2, 8}}}}};
  const Field f = write_field(Option::WithFreqsAndPositions, term, std::nullopt, 42);
  EXPECT_EQ(ByteVec(f.postings.begin(), f.postings.begin() + 8), (ByteVec{42, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(record(f, 0), (ByteVec{0x83, 0x87, 0x81, 0x82}));
  EXPECT_EQ(f.positions, (ByteVec{0x80, 0x87, 0x82, 0x86}));
  EXPECT_EQ(f.infos[0].postings_range, (common::ByteRange{0, 4}));
  // A field without positions: the same postings, no positions bytes, ranges 0..0.
  const Field freqs = write_field(Option::WithFreqs, term);
  EXPECT_EQ(record(freqs, 0), (ByteVec{0x83, 0x87, 0x81, 0x82}));
  EXPECT_TRUE(freqs.positions.empty());
  EXPECT_EQ(freqs.infos[0].positions_range, (common::ByteRange{0, 0}));
  // The dictionary holds each term's info.
  const auto dict = termdict::TermDictionary::open(common::FileSlice::from_vec(f.terms));
  EXPECT_EQ(dict.get(bytes_of("a")), f.infos[0]);
}

TEST(PostingsFormat, FullBlockSkipEntries) {
  // Documents 0..127 with frequency 1 in a field with positions: widths 0,
  // so the record is the skip part alone.
  const auto norms = fieldnorm::FieldNormReader::constant(128, 7);
  const Field with_norms =
      write_field(Option::WithFreqsAndPositions, {{"t", consecutive_docs(128, 1)}}, norms, 128 * 7);
  EXPECT_EQ(record(with_norms, 0), (ByteVec{0x8C, 0x7F, 0, 0, 0, 0x40, 0x00, 0x80, 0, 0, 0, 7, 1}));
  const Field without = write_field(Option::WithFreqsAndPositions, {{"t", consecutive_docs(128, 1)}});
  EXPECT_EQ(record(without, 0), (ByteVec{0x8C, 0x7F, 0, 0, 0, 0x40, 0x00, 0x80, 0, 0, 0, 0, 0}));

  struct Case {
    const char* name;
    Option mode;
    std::uint32_t num_docs;
    bool record_freq;
    std::size_t skip_len;  // 0: no skip part
  };
  const Case cases[] = {
      {"127 documents: tail only", Option::WithFreqs, 127, true, 0},
      {"128 documents: one block, no tail", Option::WithFreqs, 128, true, 8},
      {"129 documents: one block and a tail", Option::WithFreqs, 129, true, 8},
      {"basic field", Option::Basic, 300, true, 10},
      {"term without freqs in a freq field", Option::WithFreqsAndPositions, 256, false, 10},
      {"short term without freqs in a freq field", Option::WithFreqsAndPositions, 100, false, 0},
      {"positions field", Option::WithFreqsAndPositions, 256, true, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Doc> docs;
    for (DocId d = 0; d < c.num_docs; ++d) {
      const std::uint32_t tf = c.record_freq ? 1 + d % 3 : 0;
      std::vector<std::uint32_t> positions;
      for (std::uint32_t i = 0; i < tf && c.mode.has_positions(); ++i) positions.push_back(i * 2);
      docs.push_back({2 * d + 1, tf, positions});
    }
    const Field f = write_field(c.mode, {{"t", docs, c.record_freq}});
    const ByteVec r = record(f, 0);
    if (c.skip_len == 0) {
      // Tail only: VInt deltas (1, then 2s) then any frequencies.
      EXPECT_EQ(r[0], 0x81);
      EXPECT_EQ(r.size(), (c.record_freq ? 2u : 1u) * c.num_docs);
    } else {
      EXPECT_EQ(r[0], 0x80 | c.skip_len);
      // The first entry's last document is that of the 128th document.
      EXPECT_EQ(ruvonex::base::load_le<std::uint32_t>(r.data() + 1), 2u * 127 + 1);
    }
    // The tail of 129 documents counts its delta from the block's last document.
    if (c.num_docs == 129) {
      EXPECT_EQ(r[r.size() - 2], 0x82);
    }
    SegmentPostings p = open(f, 0, Option::WithFreqsAndPositions);
    for (const Doc& d : docs) {
      ASSERT_EQ(p.doc(), d.id);
      EXPECT_EQ(p.term_freq(), c.mode.has_freq() && c.record_freq ? d.tf : 1u);
      p.advance();
    }
    EXPECT_EQ(p.doc(), END_OF_DOCS);
  }
}

TEST(PostingsFormat, BlockMaxPair) {
  // 128 documents of lengths 1..128; the document with frequency 300 and the
  // shortest field wins, its frequency capped at 255.
  std::vector<std::uint8_t> lengths(128);
  for (std::size_t i = 0; i < lengths.size(); ++i) lengths[i] = static_cast<std::uint8_t>(1 + i % 30);
  lengths[50] = 1;
  const auto norms = fieldnorm::FieldNormReader(common::SharedBytes::from_vec(lengths));
  std::vector<Doc> docs;
  for (DocId d = 0; d < 128; ++d) docs.push_back({d, d == 50 ? 300u : 2u, {}});
  const Field f = write_field(Option::WithFreqs, {{"t", docs}}, norms, 2000);
  const ByteVec r = record(f, 0);
  EXPECT_EQ(r[0], 0x88);
  EXPECT_EQ(r[7], 1);    // field-norm id
  EXPECT_EQ(r[8], 255);  // capped frequency
  // Equal factors: the later document's pair, which has the same bytes.
  const auto same = fieldnorm::FieldNormReader::constant(128, 3);
  const Field tie = write_field(Option::WithFreqs, {{"t", consecutive_docs(128, 2)}}, same, 384);
  EXPECT_EQ(record(tie, 0)[7], 3);
  EXPECT_EQ(record(tie, 0)[8], 2);
}

// A BM25-shaped weight: any monotone function of tf and field length works.
struct FakeWeight {
  float score(std::uint8_t fieldnorm_id, std::uint32_t tf) const {
    const float t = static_cast<float>(tf);
    return t / (t + 1.0f + static_cast<float>(fieldnorm_id));
  }
  float max_score() const { return 1.0f; }
  float stored_pair_bound(std::uint8_t fieldnorm_id, std::uint32_t tf) const { return score(fieldnorm_id, tf); }
};

TEST(PostingsReader, SeekAdvanceAndBlockMax) {
  std::vector<Doc> docs;
  for (DocId d = 0; d < 300; ++d) docs.push_back({d * 3, 1 + d % 4, {}});
  const auto norms = fieldnorm::FieldNormReader::constant(1000, 5);
  const Field f = write_field(Option::WithFreqs, {{"t", docs}}, norms, 4000);
  SegmentPostings p = open(f, 0, Option::WithFreqs);
  EXPECT_EQ(p.seek(0), 0u);
  // Between two blocks: the first document of the later block (128 × 3).
  EXPECT_EQ(p.seek(382), 384u);
  EXPECT_EQ(p.seek(10), 384u);  // backwards does not move
  EXPECT_EQ(p.seek(385), 387u);
  const float block_max = p.block_cursor().block_max_score(norms, FakeWeight{});
  EXPECT_FLOAT_EQ(block_max, FakeWeight{}.score(5, 4));
  EXPECT_EQ(p.seek(299 * 3), 897u);
  EXPECT_EQ(p.term_freq(), 1 + 299 % 4u);
  // On the tail: the exact best of its documents.
  EXPECT_FLOAT_EQ(p.block_cursor().block_max_score(norms, FakeWeight{}), FakeWeight{}.score(5, 4));
  // A tail document beyond the field norms' segment is corruption, not a
  // read past the norms.
  const auto short_norms = fieldnorm::FieldNormReader::constant(800, 5);
  SegmentPostings tail = open(f, 0, Option::WithFreqs);
  tail.seek(897);
  EXPECT_THROW(tail.block_cursor().block_max_score(short_norms, FakeWeight{}), error::ScrivelError);
  EXPECT_EQ(p.seek(900), END_OF_DOCS);
  EXPECT_EQ(p.advance(), END_OF_DOCS);

  // Basic reading of a freq field: frequency 1, blocks still found.
  SegmentPostings basic = open(f, 0, Option::Basic);
  EXPECT_EQ(basic.block_cursor().freq_reading_option(), FreqReadingOption::SkipFreq);
  EXPECT_EQ(basic.seek(600), 600u);
  EXPECT_EQ(basic.term_freq(), 1u);

  // Without field norms the entries hold (0, 0), which bounds nothing: the
  // reader falls back to the weight's maximum.
  const Field no_norms = write_field(Option::WithFreqs, {{"t", docs}});
  SegmentPostings q = open(no_norms, 0, Option::WithFreqs);
  EXPECT_FLOAT_EQ(q.block_cursor().block_max_score(norms, FakeWeight{}), 1.0f);
}

// Pruning moves the skip reader ahead while it stands on a document whose
// frequency it has not read yet: the frequency is still that document's,
// whatever the widths of the blocks passed.
TEST(PostingsReader, FrequencyAfterTheSkipReaderMovedOn) {
  std::vector<Doc> docs;
  for (DocId d = 0; d < 300; ++d) docs.push_back({d, d < 128 ? 1 + d % 2 : d < 256 ? 1000 + d : 3, {}});
  const Field f = write_field(Option::WithFreqs, {{"t", docs}});
  for (const DocId ahead : {200u, 290u, END_OF_DOCS}) {
    SegmentPostings p = open(f, 0, Option::WithFreqs);
    ASSERT_EQ(p.seek(5), 5u);
    p.block_cursor().seek_block(ahead);
    EXPECT_EQ(p.doc(), 5u) << ahead;
    EXPECT_EQ(p.term_freq(), 2u) << ahead;
    EXPECT_EQ(p.seek(ahead), ahead < 300 ? ahead : END_OF_DOCS);
  }
  for (const DocId ahead : {290u, END_OF_DOCS}) {
    SegmentPostings p = open(f, 0, Option::WithFreqs);
    ASSERT_EQ(p.seek(131), 131u);
    p.block_cursor().seek_block(ahead);
    EXPECT_EQ(p.term_freq(), 1131u) << ahead;
  }
}

TEST(PostingsReader, BlockWithoutStrictDeltas) {
  // One full block whose width byte has bit 6 clear: ids are running sums of
  // the stored gaps (all 1: ids 1..128) and frequencies are stored as they
  // are (all 2), nothing added.
  ByteVec r = {0x88, 128, 0, 0, 0, 0x01, 0x02, 0x00, 0x00};
  r.insert(r.end(), 16, 0xFF);
  r.insert(r.end(), 32, 0xAA);
  auto block = BlockSegmentPostings::open(128, common::SharedBytes::from_vec(r), Option::WithFreqs, Option::WithFreqs);
  ASSERT_EQ(block.block_len(), 128u);
  for (std::size_t i = 0; i < 128; ++i) {
    ASSERT_EQ(block.doc(i), i + 1);
    ASSERT_EQ(block.freq(i), 2u);
  }
  block.advance();
  EXPECT_TRUE(block.docs().empty());
  EXPECT_EQ(block.last_doc_in_block(), END_OF_DOCS);
}

TEST(PostingsReader, DocFreqGivenDeletesAndPositions) {
  const Field f = write_field(Option::WithFreqsAndPositions,
                              {{"t", {{1, 1, {0}}, {5, 2, {2, 5}}, {9, 1, {4}}}}});
  SegmentPostings p = open(f, 0, Option::WithFreqsAndPositions);
  common::BitSet alive = common::BitSet::with_max_value_and_full(16);
  alive.remove(5);
  ByteVec stored;
  alive.serialize(stored);
  const auto alive_ro = common::ReadOnlyBitSet::open(common::SharedBytes::from_vec(stored));
  EXPECT_EQ(p.doc_freq_given_deletes(alive_ro), 2u);
  EXPECT_EQ(p.doc(), 1u);
  std::vector<std::uint32_t> out;
  EXPECT_EQ(p.advance(), 5u);
  p.positions_with_offset(10, out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{12, 15}));
  p.append_positions_with_offset(0, out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{12, 15, 2, 5}));
}

// Random terms through the serializer and back, against the model.
TEST(PostingsReader, RandomRoundTrip) {
  std::mt19937 rng(2024);
  for (const Option mode : {Option::Basic, Option::WithFreqs, Option::WithFreqsAndPositions}) {
    std::map<std::string, std::vector<Doc>> model;
    for (int t = 0; t < 12; ++t) {
      const std::uint32_t n = std::vector<std::uint32_t>{1, 5, 127, 128, 129, 255, 256, 700, 1500}[rng() % 9];
      std::vector<Doc> docs;
      DocId d = rng() % 3;
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t tf = mode.has_freq() ? 1 + (rng() % 8 == 0 ? rng() % 400 : rng() % 3) : 0;
        std::vector<std::uint32_t> positions;
        std::uint32_t pos = 0;
        for (std::uint32_t k = 0; k < tf && mode.has_positions(); ++k) {
          pos += (k == 0 ? 0 : 1) + rng() % 50;
          positions.push_back(pos);
        }
        docs.push_back({d, tf, positions});
        d += 1 + (rng() % 4 == 0 ? rng() % 5000 : rng() % 3);
      }
      model["term" + std::to_string(rng())] = docs;
    }
    std::vector<TermSpec> terms;
    for (const auto& [term, docs] : model) terms.push_back({term, docs});
    const Field f = write_field(mode, terms);
    const auto dict = termdict::TermDictionary::open(common::FileSlice::from_vec(f.terms));
    for (std::size_t t = 0; t < terms.size(); ++t) {
      SCOPED_TRACE(terms[t].term);
      ASSERT_EQ(dict.get(bytes_of(terms[t].term)), f.infos[t]);
      const auto& docs = terms[t].docs;
      // Walk every document.
      SegmentPostings p = open(f, t, Option::WithFreqsAndPositions);
      std::vector<std::uint32_t> positions;
      for (const Doc& doc : docs) {
        ASSERT_EQ(p.doc(), doc.id);
        ASSERT_EQ(p.term_freq(), mode.has_freq() ? doc.tf : 1u);
        p.positions(positions);
        ASSERT_EQ(positions, doc.positions);
        p.advance();
      }
      ASSERT_EQ(p.doc(), END_OF_DOCS);
      // Random increasing seeks, some reading positions.
      const auto first_at_or_after = [&](DocId value) {
        return std::lower_bound(docs.begin(), docs.end(), value,
                                [](const Doc& doc, DocId v) { return doc.id < v; });
      };
      SegmentPostings s = open(f, t, Option::WithFreqsAndPositions);
      DocId target = 0;
      while (true) {
        target += rng() % 2000;
        if (rng() % 3 == 0 && s.doc() != END_OF_DOCS) {
          // Moving the skip reader ahead first, as pruning does, leaves the
          // current document and its frequency (not read yet) as they were.
          const auto current = first_at_or_after(s.doc());
          s.block_cursor().seek_block(target);
          ASSERT_EQ(s.doc(), current->id);
          ASSERT_EQ(s.term_freq(), mode.has_freq() ? current->tf : 1u);
        }
        const auto it = first_at_or_after(target);
        const DocId got = s.seek(target);
        if (it == docs.end()) {
          ASSERT_EQ(got, END_OF_DOCS);
          break;
        }
        ASSERT_EQ(got, it->id);
        if (rng() % 2) {
          ASSERT_EQ(s.term_freq(), mode.has_freq() ? it->tf : 1u);
        }
        if (rng() % 2) {
          s.positions(positions);
          ASSERT_EQ(positions, it->positions);
          // Asking again for the same document gives the same positions.
          if (rng() % 4 == 0) {
            s.positions(positions);
            ASSERT_EQ(positions, it->positions);
          }
        }
      }
    }
  }
}

// Every truncation and many bit flips of real records: an error of the
// engine or some documents, never a read outside the bytes (the sanitizer
// build checks) or a stop of the program.
TEST(PostingsReader, CorruptRecordsAreReportedNotTrusted) {
  std::vector<Doc> docs;
  for (DocId d = 0; d < 300; ++d) docs.push_back({d * 7 + 3, 1 + d % 5, {d % 3, d % 3 + 4}});
  for (auto& d : docs) d.tf = 2;
  const Field f = write_field(Option::WithFreqsAndPositions, {{"t", docs}});
  const termdict::TermInfo info = f.infos[0];
  const ByteVec good_postings = record(f, 0);
  const ByteVec good_positions = f.positions;
  auto exercise = [&](const ByteVec& postings, const ByteVec& positions, std::uint32_t doc_freq) {
    try {
      SegmentPostings p(BlockSegmentPostings::open(doc_freq, common::SharedBytes::from_vec(postings),
                                                   Option::WithFreqsAndPositions, Option::WithFreqsAndPositions),
                        positions::PositionReader::open(common::SharedBytes::from_vec(positions)));
      std::vector<std::uint32_t> out;
      for (int i = 0; i < 2000 && p.doc() != END_OF_DOCS; ++i) {
        p.positions(out);
        if (i % 7 == 0) p.seek(p.doc() + 50);
        p.advance();
      }
    } catch (const error::ScrivelError&) {
    }
  };
  for (std::size_t cut = 0; cut < good_postings.size(); ++cut) {
    exercise(ByteVec(good_postings.begin(), good_postings.begin() + static_cast<std::ptrdiff_t>(cut)), good_positions,
             info.doc_freq);
  }
  for (std::size_t cut = 0; cut < good_positions.size(); cut += 3) {
    exercise(good_postings, ByteVec(good_positions.begin(), good_positions.begin() + static_cast<std::ptrdiff_t>(cut)),
             info.doc_freq);
  }
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) {
    ByteVec postings = good_postings, positions = good_positions;
    ByteVec& target = rng() % 2 ? postings : positions;
    target[rng() % target.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    exercise(postings, positions, info.doc_freq);
  }
  // A doc_freq far above what the bytes hold.
  exercise(good_postings, good_positions, 0xFFFFFFF0u);
  exercise(good_postings, good_positions, 100);
}

TEST(PostingsSerializer, ProducerErrorsStop) {
  ByteVec a, b, c;
  common::VecWriter ta(&a), pb(&b), pc(&c);
  FieldSerializer s(&ta, &pb, &pc, Option::WithFreqsAndPositions, 0, std::nullopt);
  s.new_term(bytes_of("a"), 1, true);
  EXPECT_THROW(s.new_term(bytes_of("b"), 1, true), common::Panic);
  const std::uint32_t one_delta[] = {1};
  EXPECT_THROW(s.write_doc(0, 2, one_delta), common::Panic);
  EXPECT_THROW(encode_bitwidth(32, true), common::Panic);
  EXPECT_EQ(encode_bitwidth(31, true), 0x5F);
}

}  // namespace
}  // namespace scrivel::postings::postings_test
