/*
 * Writes a small two-field segment by hand through the postings serializer, then reads its terms
 * back through the segment's inverted index readers. The fixture builds a new segment in RAM
 * before each test, so no test depends on another. The tests compare documents, frequencies and
 * positions with what was written, ask for more or less detail than a field holds, and pass a term
 * info whose range runs past the data.
 */
#include "scrivel/postings/inverted_index_postings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scrivel/error/error.h"
#include "scrivel/index/index.h"
#include "scrivel/postings/serializer.h"
#include "scrivel/reader/segment_reader.h"
#include "scrivel/reader/segment_testing.h"

namespace scrivel::postings::inverted_index_postings_test {
namespace {

using reader::SegmentReader;
using reader::testing::CompositeSink;
using reader::testing::SegmentFilesWriter;
using schema::Field;
using schema::Term;

const Field TITLE(0);  // with positions
const Field BODY(1);   // with frequencies only

// The fields must be added in this order, so that their ids match TITLE (0) and BODY (1).
schema::Schema test_schema() {
  schema::SchemaBuilder builder;
  builder.add_text_field("title", schema::TextOptions().set_indexing_options(
                                      schema::TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)));
  builder.add_text_field("body", schema::TextOptions().set_indexing_options(
                                     schema::TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqs)));
  return builder.build();
}

// The bytes of a literal without its terminating zero. The span owns nothing, so the text must
// outlive it.
std::span<const std::uint8_t> key(const char* text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
}

// "common" in every one of 300 documents of both fields, twice, at
// positions d % 7 and d % 7 + 3; "rare" in document 5 of the title only.
class InvertedIndexPostings : public ::testing::Test {
 protected:
  // Each term is closed before the next is opened, and "common" comes before "rare" because terms
  // go in byte order. The serializer is closed before the segment is finished and opened for
  // reading.
  void SetUp() override {
    index::Index index = index::IndexBuilder().schema(test_schema()).create_in_ram();
    SegmentFilesWriter writer(index, 300);
    auto [terms, postings, positions] = writer.take_inverted_index_writers();
    InvertedIndexSerializer<CompositeSink> serializer(std::move(terms), std::move(postings), std::move(positions),
                                                      index.schema());
    for (Field field : {TITLE, BODY}) {
      // 601 is the title's token count: 300 documents with "common" twice, plus one "rare". No
      // field norms are given.
      FieldSerializer f = serializer.new_field(field, 601, std::nullopt);
      f.new_term(key("common"), 300, true);
      for (DocId d = 0; d < 300; ++d) {
        // The first delta counts from 0, the second from the position before it: document 200 gets
        // {4, 3}, hence positions 4 and 7.
        const std::uint32_t deltas[] = {d % 7, 3};
        f.write_doc(d, 2, deltas);
      }
      f.close_term();
      if (field == TITLE) {
        f.new_term(key("rare"), 1, true);
        const std::uint32_t deltas[] = {4};
        f.write_doc(5, 1, deltas);
        f.close_term();
      }
      f.close();
    }
    serializer.close();
    segment_.emplace(SegmentReader::open(index.segment(writer.finish())));
  }

  // Optional because the fixture object exists before SetUp() has a segment to open.
  std::optional<SegmentReader> segment_;
};

TEST_F(InvertedIndexPostings, ReadsDocumentsFrequenciesAndPositions) {
  const auto title = segment_->inverted_index(TITLE);
  EXPECT_EQ(title->total_num_tokens(), 601u);
  std::optional<SegmentPostings> common = read_postings(*title, Term::from_field_text(TITLE, "common"),
                                                        IndexRecordOption::WithFreqsAndPositions);
  ASSERT_TRUE(common);
  EXPECT_EQ(common->doc_freq(), 300u);
  // Document 200 lies in the second block of 128, and its positions come after the 400 deltas of
  // the documents before it.
  EXPECT_EQ(common->seek(200), 200u);
  EXPECT_EQ(common->term_freq(), 2u);
  std::vector<std::uint32_t> positions;
  common->positions(positions);
  EXPECT_EQ(positions, (std::vector<std::uint32_t>{200 % 7, 200 % 7 + 3}));

  std::optional<SegmentPostings> rare =
      read_postings(*title, Term::from_field_text(TITLE, "rare"), IndexRecordOption::WithFreqsAndPositions);
  ASSERT_TRUE(rare);
  EXPECT_EQ(rare->doc(), 5u);
  rare->positions(positions);
  EXPECT_EQ(positions, std::vector<std::uint32_t>{4});
  EXPECT_EQ(rare->advance(), END_OF_DOCS);

  // The lookup finds no term info, so the result is empty and no postings are opened.
  EXPECT_FALSE(read_postings(*title, Term::from_field_text(TITLE, "absent"), IndexRecordOption::Basic));
}

TEST_F(InvertedIndexPostings, RequestedOptionIsDowngradedToTheFields) {
  struct Case {
    Field field;
    IndexRecordOption requested;
    std::uint32_t term_freq;
    bool positions;
  };
  // Both directions are covered: a request above what the field records falls back to the field's
  // option, and a lower request leaves recorded data unread. With Basic the frequency reads as 1,
  // although 2 is stored.
  const Case cases[] = {
      {BODY, IndexRecordOption::WithFreqsAndPositions, 2, false},
      {TITLE, IndexRecordOption::WithFreqs, 2, false},
      {TITLE, IndexRecordOption::Basic, 1, false},
      {TITLE, IndexRecordOption::WithFreqsAndPositions, 2, true},
  };
  for (const Case& c : cases) {
    std::optional<SegmentPostings> p =
        read_postings(*segment_->inverted_index(c.field), Term::from_field_text(c.field, "common"), c.requested);
    ASSERT_TRUE(p);
    // 131 is past the first block (0 to 127), so the skip must also work when the frequencies are
    // not decoded.
    EXPECT_EQ(p->seek(131), 131u);
    EXPECT_EQ(p->term_freq(), c.term_freq);
    std::vector<std::uint32_t> positions;
    p->positions(positions);
    EXPECT_EQ(positions.empty(), !c.positions);
  }
  const termdict::TermInfo info =
      *segment_->inverted_index(TITLE)->get_term_info(Term::from_field_text(TITLE, "common"));
  BlockSegmentPostings blocks =
      read_block_postings_from_terminfo(*segment_->inverted_index(TITLE), info, IndexRecordOption::WithFreqs);
  // The 300 documents split into blocks of 128, 128 and 44; the first is loaded on opening.
  EXPECT_EQ(blocks.docs().size(), 128u);
  EXPECT_EQ(blocks.freqs()[0], 2u);
}

TEST_F(InvertedIndexPostings, TermInfoBeyondTheDataIsAnError) {
  const auto title = segment_->inverted_index(TITLE);
  const std::uint64_t len = title->postings_file_slice().len();
  // One document whose postings end 10 bytes past the data. Basic keeps the empty positions range
  // from being opened, so the error can come only from the postings.
  const termdict::TermInfo bad{1, {0, len + 10}, {0, 0}};
  try {
    read_postings_from_terminfo(*title, bad, IndexRecordOption::Basic);
    // Without this, a read that throws nothing would let the test pass.
    FAIL() << "no error";
  } catch (const error::ScrivelError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::IoError);
    EXPECT_EQ(std::string(e.what()), "An IO error occurred: 'end of requested range exceeds the fileslice length (" +
                                         std::to_string(len + 10) + " > " + std::to_string(len) + ")'");
  }
}

}  // namespace
}  // namespace scrivel::postings::inverted_index_postings_test
