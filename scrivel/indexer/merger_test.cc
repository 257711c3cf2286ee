/*
 * Checks that merging segments yields the segment one would get by writing the surviving documents
 * directly, and that damaged or oversized sources are refused with the right error. Most tests
 * follow one path: TestIndex writes segments into an index in memory, marks deletes through a
 * separate file, merges the resulting records and opens the output with a segment reader. The
 * helpers then read postings and stored bytes back for comparison. Sources the segment writer
 * would not produce are put together by hand with SegmentFilesWriter. A segment's record must
 * carry its final document count before it is opened, so writing and merging both build a new
 * record at the end.
 */
#include "scrivel/indexer/merger.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "scrivel/common/bitset.h"
#include "scrivel/error/error.h"
#include "scrivel/index/index.h"
#include "scrivel/index/segment_id.h"
#include "scrivel/indexer/postings_merge.h"
#include "scrivel/indexer/segment_writer.h"
#include "scrivel/postings/inverted_index_postings.h"
#include "scrivel/reader/segment_testing.h"
#include "scrivel/schema/document/owned_value.h"
#include "scrivel/schema/json_object_options.h"
#include "scrivel/schema/numeric_options.h"
#include "scrivel/schema/text_options.h"
#include "scrivel/termdict/termdict.h"
#include "src/base/base_testing.h"

namespace scrivel::indexer::merger_test {
namespace {

using index::SegmentComponent;
using schema::Field;
using schema::IndexRecordOption;
using schema::document::CompactDoc;
using schema::document::OwnedValue;

constexpr std::size_t BUDGET = 15'000'000;

// The text is not stored unless the caller adds set_stored. Turning fieldnorms off makes the merge
// estimate token totals from the deleted share instead of summing lengths.
schema::TextOptions text_options(IndexRecordOption option, bool fieldnorms = true) {
  return schema::TextOptions().set_indexing_options(
      schema::TextFieldIndexing().set_index_option(option).set_fieldnorms(fieldnorms));
}

// The word only document `doc` of segment `segment` holds.
std::string own_word(std::uint32_t segment, std::uint32_t doc) {
  // Segment 1, document 11 gives "s1d11". The "d" keeps it apart from segment 11, document 1,
  // which would otherwise also read "s111".
  std::string word = "s";
  word += std::to_string(segment);
  word += "d";
  word += std::to_string(doc);
  return word;
}

// The own word sits at position 0 and "common" at position 1, which the postings checks rely on.
// The text after the own word also keeps a substring search for "s0d1 common" from matching
// document 10's "s0d10 common".
std::string words_of(std::uint32_t segment, std::uint32_t doc) { return own_word(segment, doc) + " common"; }

// An index in memory whose segments are written by the segment writer and
// merged by the merger.
struct TestIndex {
  explicit TestIndex(schema::Schema schema, index::IndexSettings settings = {})
      : index(index::IndexBuilder().schema(std::move(schema)).settings(settings).create_in_ram()) {}

  // The settings argument overrides the index's own for this segment only, so a source can use
  // another compressor than the merge output. The record starts with 0 documents and a random id.
  NewSegment new_segment(std::optional<index::IndexSettings> settings = std::nullopt) const {
    return NewSegment{std::shared_ptr<directory::Directory>(index.directory().box_clone()),
                      index.schema(),
                      settings.value_or(index.settings()),
                      index.tokenizers(),
                      index.fast_field_tokenizer(),
                      index.new_segment_meta(index::SegmentId::generate_random(), 0)};
  }

  // A segment of `documents`, with `deleted` marked deleted.
  index::SegmentMeta write(std::vector<CompactDoc> documents, const std::vector<DocId>& deleted = {},
                           std::optional<index::IndexSettings> settings = std::nullopt) const {
    const NewSegment segment = new_segment(settings);
    SegmentWriter writer = SegmentWriter::for_segment(BUDGET, segment);
    // Operations are stamped 0, 1, 2 and so on in document order.
    index::Opstamp opstamp = 0;
    for (CompactDoc& doc : documents) writer.add_document(AddOperation{opstamp++, std::move(doc)});
    // Must be read before finalize consumes the writer.
    const std::uint32_t max_doc = writer.max_doc();
    std::move(writer).finalize();
    // The segment's own record still says 0 documents, so a new one with the same id and the real
    // count is returned.
    return with_deletes(index.new_segment_meta(segment.meta.id(), max_doc), deleted);
  }

  // Writes the set of alive documents, not of deleted ones: for 5 documents with 1 and 3 deleted,
  // bits 0, 2 and 4 remain. With nothing deleted the record comes back unchanged and no file is
  // written.
  index::SegmentMeta with_deletes(const index::SegmentMeta& meta, const std::vector<DocId>& deleted) const {
    if (deleted.empty()) return meta;
    const index::SegmentMeta with = meta.with_delete_meta(static_cast<std::uint32_t>(deleted.size()), 1);
    // Starts with all max_doc bits set, so each deleted number must be below max_doc.
    common::BitSet alive = common::BitSet::with_max_value_and_full(meta.max_doc());
    for (DocId doc : deleted) alive.remove(doc);
    std::vector<std::uint8_t> body;
    alive.serialize(body);
    // The path comes from the new record, not from the one passed in, because only the new one
    // knows about the deletes.
    directory::WritePtr file = index.directory().open_write(with.relative_path(SegmentComponent::Delete));
    common::write_all_to(*file, common::Bytes(body));
    // The file has to be finished before a reader opens the segment.
    file->terminate();
    // Callers must go on with this record; the old one would open the segment as if nothing were
    // deleted.
    return with;
  }

  std::vector<index::Segment> segments(const std::vector<index::SegmentMeta>& metas) const {
    std::vector<index::Segment> out;
    for (const index::SegmentMeta& meta : metas) out.push_back(index.segment(meta));
    return out;
  }

  // Merges the segments into a new one and returns its record.
  index::SegmentMeta merge(const std::vector<index::SegmentMeta>& metas) const {
    // Reads the sources through the index's schema and is consumed by write, so each call needs a
    // merger of its own.
    IndexMerger merger(index.schema(), segments(metas));
    const NewSegment segment = new_segment();
    // The returned count goes into the record, because the one made by new_segment still claims 0
    // documents.
    const std::uint32_t max_doc = std::move(merger).write(SegmentSerializer::for_segment(segment));
    return index.new_segment_meta(segment.meta.id(), max_doc);
  }

  reader::SegmentReader open(const index::SegmentMeta& meta) const {
    return reader::SegmentReader::open(index.segment(meta));
  }

  index::Index index;
};

// One document's entry in a term's list; equality covers the number, the frequency and the
// positions together.
struct Posting {
  DocId doc;
  std::uint32_t term_freq;  // 0 for a term without frequencies
  // Stays empty where the field records no positions.
  std::vector<std::uint32_t> positions;
  friend bool operator==(const Posting&, const Posting&) = default;
};

// Every term of a field with its postings.
std::map<std::string, std::vector<Posting>> read_field(const reader::SegmentReader& segment, Field field) {
  // Walks the term dictionary and decodes each list with the record option the schema gives the
  // field. It also checks each dictionary entry's document count, so comparing two maps covers
  // more than the maps themselves show.
  std::map<std::string, std::vector<Posting>> out;
  const auto inverted = segment.inverted_index(field);
  const IndexRecordOption option = segment.schema().get_field_entry(field).field_type().index_record_option();
  auto terms = inverted->terms().stream();
  while (terms.advance()) {
    postings::SegmentPostings postings = postings::read_postings_from_terminfo(*inverted, terms.value(), option);
    // Judged by the decoded block and not by the schema, since a single term can be written
    // without frequencies in a field that has them.
    const bool has_freqs = !postings.block_cursor().freqs().empty();
    std::vector<Posting>& list = out[std::string(terms.key().begin(), terms.key().end())];
    for (; postings.doc() != postings::END_OF_DOCS; postings.advance()) {
      // The frequency stays 0 unless the list really carries frequencies, so tests can tell "none
      // recorded" from 1.
      Posting p{postings.doc(), 0, {}};
      if (has_freqs) {
        p.term_freq = postings.term_freq();
        postings.positions(p.positions);
      }
      list.push_back(std::move(p));
    }
    // The dictionary's count must match the number of documents actually walked.
    EXPECT_EQ(terms.value().doc_freq, list.size());
  }
  return out;
}

// Returns the document's serialized bytes without decoding them. Callers either search them for a
// known text or compare them whole.
std::string stored_text(const store::StoreReader& store, DocId doc) {
  const common::SharedBytes bytes = store.get_document_bytes(doc);
  return std::string(reinterpret_cast<const char*>(bytes.as_slice().data()), bytes.len());
}

// Segments given as (documents, deleted documents); the merge keeps the
// alive ones in order, and every component follows the new numbering.
TEST(IndexMerger, RenumbersTheAliveDocumentsInMergeOrder) {
  // The first number of each segment is its document count, the list beside it the deleted ones.
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint32_t, std::vector<DocId>>> segments;
    std::vector<DocAddress> expected;  // by source segment as given, not by reader ordinal
    MappingType mapping_type;
  };
  // In the second case documents 0, 2 and 4 become 0, 1 and 2, and the next segment's two become 3
  // and 4. In the third, the segment with deletes drops out entirely, so the mapping type is plain
  // Stacked.
  const std::vector<Case> cases = {
      {"3 and 2 documents", {{3, {}}, {2, {}}}, {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}}, MappingType::Stacked},
      {"1 and 3 deleted of 5, then 2",
       {{5, {1, 3}}, {2, {}}},
       {{0, 0}, {0, 2}, {0, 4}, {1, 0}, {1, 1}},
       MappingType::StackedWithDeletes},
      {"an all-deleted segment takes no ordinal", {{2, {0, 1}}, {2, {}}}, {{1, 0}, {1, 1}}, MappingType::Stacked},
      {"one segment with deletes", {{4, {0, 3}}}, {{0, 1}, {0, 2}}, MappingType::StackedWithDeletes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    schema::SchemaBuilder builder;
    const Field body = builder.add_text_field("body", text_options(IndexRecordOption::WithFreqsAndPositions).set_stored());
    const Field num = builder.add_field(
        schema::FieldEntry("num", schema::FieldType::u64(schema::NumericOptions().set_fast().set_indexed())));
    TestIndex index(builder.build());
    std::vector<index::SegmentMeta> metas;
    for (std::uint32_t s = 0; s < c.segments.size(); ++s) {
      std::vector<CompactDoc> docs(c.segments[s].first);
      for (DocId d = 0; d < docs.size(); ++d) {
        docs[d].add_field_value(body, std::string_view(words_of(s, d)));
        // Gives each document its own value: segment 1, document 1 holds 101, so a value that
        // moved to the wrong document shows.
        docs[d].add_field_value(num, OwnedValue::u64(100 * s + d));
      }
      metas.push_back(index.write(std::move(docs), c.segments[s].second));
    }

    // This merger only serves to inspect the mapping and the count; index.merge below builds
    // another one for the real output.
    IndexMerger merger(index.index.schema(), index.segments(metas));
    const SegmentDocIdMapping mapping = get_doc_id_from_concatenated_data(merger.readers());
    EXPECT_EQ(mapping.mapping_type, c.mapping_type);
    // These are ASSERTs because the loops below index by the expected size.
    ASSERT_EQ(merger.max_doc(), c.expected.size());
    ASSERT_EQ(mapping.new_doc_id_to_old_doc_addr.size(), c.expected.size());

    const index::SegmentMeta merged_meta = index.merge(metas);
    const reader::SegmentReader merged = index.open(merged_meta);
    ASSERT_EQ(merged.max_doc(), c.expected.size());
    const store::StoreReader store = merged.get_store_reader(1);
    const auto column = merged.fast_fields().column_opt<std::uint64_t>("num");
    ASSERT_TRUE(column.has_value());
    const auto terms = read_field(merged, body);
    for (DocId n = 0; n < c.expected.size(); ++n) {
      const DocAddress source = c.expected[n];
      EXPECT_NE(stored_text(store, n).find(words_of(source.segment_ord, source.doc_id)), std::string::npos) << n;
      // The expected value is computed from the source address, which ties the new number n back
      // to the original document.
      EXPECT_EQ(column->first(n), 100 * source.segment_ord + source.doc_id) << n;
      EXPECT_EQ(terms.at(own_word(source.segment_ord, source.doc_id)), (std::vector<Posting>{{n, 1, {0}}}));
    }
    // The term every document holds lists all of them, each at position 1.
    const auto& common_postings = terms.at("common");
    // The size must match first, since the next loop indexes the list by n.
    ASSERT_EQ(common_postings.size(), c.expected.size());
    for (DocId n = 0; n < c.expected.size(); ++n) EXPECT_EQ(common_postings[n], (Posting{n, 1, {1}}));
    // Terms of deleted documents only are gone.
    EXPECT_EQ(terms.size(), c.expected.size() + 1);
  }
}

// Records claiming huge segments over the files of a small one: the merger
// counts their documents when it is built, before anything is written.
TEST(IndexMerger, RefusesMoreDocumentsThanItCanNumber) {
  schema::SchemaBuilder builder;
  builder.add_text_field("body", text_options(IndexRecordOption::Basic));
  TestIndex index(builder.build());
  // Two documents without any field are enough, as only the claimed counts matter here.
  const index::SegmentMeta small = index.write(std::vector<CompactDoc>(2));
  // Each record reuses the small segment's id, so its files are found, but states a different
  // document count.
  const auto claiming = [&](std::uint32_t max_doc) { return index.index.new_segment_meta(small.id(), max_doc); };
  // The limit is exclusive: 2^30 + (2^30 - 1) passes and one document more fails. The last case
  // sums to 2^33, which would wrap to 0 in 32 bits and slip through, so the total must be kept in
  // a wider type.
  const std::vector<std::pair<std::vector<std::uint32_t>, std::optional<std::string>>> cases = {
      {{1'073'741'824, 1'073'741'823}, std::nullopt},
      {{1'073'741'824, 1'073'741'824},
       "An invalid argument was passed: 'The segment resulting from this merge would have 2147483648 docs,which "
       "exceeds the limit 2147483648.'"},
      {{4'294'967'295, 4'294'967'295, 2}, "An invalid argument was passed: 'The segment resulting from this merge "
                                          "would have 8589934592 docs,which exceeds the limit 2147483648.'"},
  };
  for (const auto& [sizes, error] : cases) {
    std::vector<index::SegmentMeta> metas;
    for (const std::uint32_t size : sizes) metas.push_back(claiming(size));
    if (!error) {
      EXPECT_EQ(IndexMerger(index.index.schema(), index.segments(metas)).max_doc(), 2'147'483'647u);
      continue;
    }
    EXPECT_EQ(ruvonex::base::testing::error_of<error::ScrivelError>(
                  [&] { IndexMerger(index.index.schema(), index.segments(metas)); }),
              *error);
  }
}

// A second segment's store is copied block by block when it has no deletes,
// at least 6 blocks and the writer's compressor; otherwise its documents are
// re-compressed after the first segment's document, sharing its open block.
TEST(IndexMerger, StacksLargeStoresAndRewritesTheOthers) {
  struct Case {
    std::string name;
    std::uint32_t num_docs;
    std::vector<DocId> deleted;
    store::Compressor compressor;
    // Whether the second store's blocks are expected to be copied whole.
    bool stacked;
  };
  // The first two cases sit on either side of the 6-block threshold; the other two keep 6 blocks
  // and break one other condition each.
  const std::vector<Case> cases = {
      {"5 blocks", 5, {}, store::Compressor::Lz4, false},
      {"6 blocks", 6, {}, store::Compressor::Lz4, true},
      {"6 blocks, one deleted", 6, {2}, store::Compressor::Lz4, false},
      {"6 blocks of another compressor", 6, {}, store::Compressor::None, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    schema::SchemaBuilder builder;
    const Field body = builder.add_text_field("body", schema::TextOptions().set_stored());
    index::IndexSettings settings;
    // Far smaller than the 200-character documents below, so each of them fills a block by itself
    // and num_docs is also the number of blocks.
    settings.docstore_blocksize = 64;
    TestIndex index(builder.build(), settings);
    CompactDoc small;
    small.add_field_value(body, std::string_view("small"));
    // The first segment's only document is much shorter than a block, so its block is still open
    // when the second store arrives.
    const index::SegmentMeta first = index.write({small});
    std::vector<CompactDoc> large(c.num_docs);
    // Each document repeats a letter of its own, "a" for 0, "b" for 1, so they can be told apart
    // after the merge.
    for (DocId d = 0; d < c.num_docs; ++d) large[d].add_field_value(body, std::string_view(std::string(200, 'a' + d)));
    // Only the source segment gets this compressor; the merge output keeps the index's settings.
    index::IndexSettings source_settings = settings;
    source_settings.docstore_compression = c.compressor;
    const index::SegmentMeta second = index.write(std::move(large), c.deleted, source_settings);
    // Confirms the premise of one block per document. If this fails, the cases no longer test the
    // threshold.
    ASSERT_EQ(index.open(second).get_store_reader(1).checkpoints().size(), c.num_docs);

    const reader::SegmentReader merged = index.open(index.merge({first, second}));
    const store::StoreReader store = merged.get_store_reader(1);
    const std::vector<store::Checkpoint> checkpoints = store.checkpoints();
    ASSERT_FALSE(checkpoints.empty());
    // Copying closes the open block after the small document, so the first block ends at 1.
    // Rewriting adds the next document to that block before it fills, so it ends at 2.
    EXPECT_EQ(checkpoints.front().doc_end, c.stacked ? 1u : 2u);
    // One small document plus the survivors: with 6 documents and one deleted this is 6.
    ASSERT_EQ(merged.max_doc(), 1 + c.num_docs - c.deleted.size());
    EXPECT_NE(stored_text(store, 0).find("small"), std::string::npos);
    // Numbers in the merged store start after the small document and advance only for survivors.
    DocId n = 1;
    for (DocId d = 0; d < c.num_docs; ++d) {
      if (std::find(c.deleted.begin(), c.deleted.end(), d) != c.deleted.end()) continue;
      EXPECT_NE(stored_text(store, n++).find(std::string(200, 'a' + d)), std::string::npos) << d;
    }
  }
}

TEST(DeltaComputer, DeltasAreGapsFromZero) {
  std::vector<std::uint32_t> long_list(600);
  // The values are 1, 3, 5 and so on, so the first delta is 1 and the other 599 are 2.
  for (std::uint32_t i = 0; i < long_list.size(); ++i) long_list[i] = 2 * i + 1;
  std::vector<std::uint32_t> long_deltas(600, 2);
  long_deltas[0] = 1;
  // The first delta is taken from 0, so 3 stays 3; then 7 - 3 = 4, 7 - 7 = 0 and 12 - 7 = 5. An
  // empty list must give an empty result.
  const std::vector<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> cases = {
      {{3, 7, 7, 12}, {3, 4, 0, 5}},
      {{}, {}},
      {{0}, {0}},
      {long_list, long_deltas},  // beyond the first 512 entries
  };
  // One computer serves all cases, so entries left from a longer list would show up in the shorter
  // one after it.
  DeltaComputer computer;
  for (const auto& [positions, deltas] : cases) {
    const std::span<const std::uint32_t> got = computer.compute_delta(positions);
    EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), deltas);
  }
}

TEST(PostingsMerge, TokenTotalOfASegmentWithDeletes) {
  schema::SchemaBuilder builder;
  const Field with_norms = builder.add_text_field("with_norms", text_options(IndexRecordOption::WithFreqs));
  const Field without_norms = builder.add_text_field("without_norms", text_options(IndexRecordOption::WithFreqs, false));
  TestIndex index(builder.build());
  // Document d holds d + 1 tokens in each field: 55 tokens over 10 documents.
  std::vector<CompactDoc> docs(10);
  for (DocId d = 0; d < docs.size(); ++d) {
    std::string text;
    // The bound is inclusive, so document 0 has one token and document 9 has ten.
    for (DocId t = 0; t <= d; ++t) text += "w ";
    docs[d].add_field_value(with_norms, std::string_view(text));
    docs[d].add_field_value(without_norms, std::string_view(text));
  }
  // The documents are copied here because the next segment is written from the same ones.
  const index::SegmentMeta whole = index.write(docs);
  const index::SegmentMeta halved = index.write(docs, {0, 2, 4, 6, 8});
  EXPECT_EQ(estimate_total_num_tokens_in_single_segment(index.open(whole), with_norms), 55u);
  // Alive documents 1, 3, 5, 7, 9 hold 2 + 4 + 6 + 8 + 10 tokens.
  EXPECT_EQ(estimate_total_num_tokens_in_single_segment(index.open(halved), with_norms), 30u);
  // Without norms: the stored total scaled by 5 alive of 10, truncated.
  EXPECT_EQ(estimate_total_num_tokens_in_single_segment(index.open(halved), without_norms), 27u);
  std::vector<reader::SegmentReader> readers{index.open(whole), index.open(halved)};
  // The total over several segments is the sum of the single ones: 55 + 30.
  EXPECT_EQ(estimate_total_num_tokens(readers, with_norms), 85u);
}

// Hand-made segments of one WithFreqs field "body" without norms: each
// segment is a list of (term, documents, with frequencies).
struct HandTerm {
  // The term's bytes, written to the dictionary as they are.
  std::string key;
  std::vector<std::pair<DocId, std::uint32_t>> docs;  // (document, frequency)
  // Set for each term apart from the schema, so that a segment can disagree with its field's
  // record option.
  bool with_freqs = true;
};

index::SegmentMeta write_hand_segment(const TestIndex& index, std::uint32_t max_doc, const std::vector<HandTerm>& terms,
                                      const std::vector<DocId>& deleted = {}) {
  // The document count is only claimed: the postings below are not checked against it, which lets
  // a test list a document the segment does not have.
  reader::testing::SegmentFilesWriter files(index.index, max_doc);
  auto [t, p, pos] = files.take_inverted_index_writers();
  postings::InvertedIndexSerializer<reader::testing::CompositeSink> serializer(std::move(t), std::move(p),
                                                                             std::move(pos), index.index.schema());
  {
    // The inner scope ends the field serializer before the outer serializer is closed.
    postings::FieldSerializer field = serializer.new_field(Field(0), 0, std::nullopt);
    for (const HandTerm& term : terms) {
      // The document count is given before the documents, so it is taken from the list's size.
      field.new_term(std::span(reinterpret_cast<const std::uint8_t*>(term.key.data()), term.key.size()),
                     static_cast<std::uint32_t>(term.docs.size()), term.with_freqs);
      // The empty list stands for no positions, as the field records none.
      for (const auto& [doc, freq] : term.docs) field.write_doc(doc, freq, {});
      field.close_term();
    }
    field.close();
  }
  // Closing goes from the inside out: each term, then the field, then the serializer, and only
  // then are the segment's files finished.
  serializer.close();
  return files.finish(deleted);
}

// The only field is "body", so it is Field(0), the number write_hand_segment uses.
schema::Schema hand_schema() {
  schema::SchemaBuilder builder;
  builder.add_text_field("body", text_options(IndexRecordOption::WithFreqs, false));
  return builder.build();
}

TEST(PostingsMerge, TermFrequenciesMustAgreeAcrossSegments) {
  struct Case {
    bool first_with_freqs;
    bool second_with_freqs;
  };
  // Tries all four combinations, because a mismatch must be refused whichever segment comes first.
  for (const Case& c : std::vector<Case>{{true, true}, {false, false}, {true, false}, {false, true}}) {
    SCOPED_TRACE(std::to_string(c.first_with_freqs) + std::to_string(c.second_with_freqs));
    TestIndex index(hand_schema());
    const index::SegmentMeta a = write_hand_segment(index, 2, {{"x", {{1, 3}}, c.first_with_freqs}});
    const index::SegmentMeta b = write_hand_segment(index, 1, {{"x", {{0, 2}}, c.second_with_freqs}});
    if (c.first_with_freqs != c.second_with_freqs) {
      try {
        index.merge({a, b});
        // Reached only if the merge did not throw; FAIL then leaves the whole test, not just this
        // case.
        FAIL() << "merged";
      } catch (const error::ScrivelError& e) {
        // The kind is asserted first because the corruption details are read next.
        ASSERT_EQ(e.kind(), error::ErrorKind::DataCorruption);
        EXPECT_FALSE(e.corruption()->filepath.has_value());
        EXPECT_EQ(e.corruption()->comment, "Term freqs are inconsistent across segments");
      }
      continue;
    }
    const auto terms = read_field(index.open(index.merge({a, b})), Field(0));
    // Both segments agree at this point, so the first flag decides for both. Without frequencies
    // the written 3 and 2 are not kept and read back as 0.
    const std::uint32_t f1 = c.first_with_freqs ? 3 : 0, f2 = c.first_with_freqs ? 2 : 0;
    // The first segment has 2 documents, so its document 1 stays 1 and the second segment's
    // document 0 becomes 2.
    EXPECT_EQ(terms.at("x"), (std::vector<Posting>{{1, f1, {}}, {2, f2, {}}}));
  }
}

// Document numbers read from a damaged postings list are checked before they
// index the merge's tables.
TEST(PostingsMerge, DamagedSourcesAreReportedAsCorruption) {
  struct Case {
    std::string name;
    std::uint32_t max_doc;
    std::vector<HandTerm> terms;
    std::vector<DocId> deleted;
  };
  // The second case has a delete, so the bad number meets a segment with gaps in its numbering.
  // The last uses the greatest number below the end-of-list marker, which a reader cannot take for
  // the end.
  const std::vector<Case> cases = {
      {"document beyond the segment", 2, {{"x", {{0, 1}, {5, 1}}}}, {}},
      {"document beyond a segment with deletes", 3, {{"x", {{0, 1}, {9, 1}}}}, {1}},
      {"document far beyond the segment", 2, {{"x", {{common::END_OF_DOCS - 1, 1}}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIndex index(hand_schema());
    // An intact segment holding the same term comes first, so the damaged list is met while "x" is
    // being merged from two sources.
    const index::SegmentMeta a = write_hand_segment(index, 1, {{"x", {{0, 1}}}});
    const index::SegmentMeta b = write_hand_segment(index, c.max_doc, c.terms, c.deleted);
    try {
      index.merge({a, b});
      FAIL() << "merged";
    } catch (const error::ScrivelError& e) {
      EXPECT_EQ(e.kind(), error::ErrorKind::DataCorruption) << e.what();
    }
  }
}

// A damaged dictionary entry can point a term that occurs twice in a
// document at an empty positions record.
TEST(PostingsMerge, TermsWithoutTheirPositionsAreReportedAsCorruption) {
  schema::SchemaBuilder builder;
  const Field body = builder.add_text_field("body", text_options(IndexRecordOption::WithFreqsAndPositions, false));
  TestIndex index(builder.build());
  // Builds a segment of one document and one term straight from bytes, since the regular
  // serializers would write matching positions.
  const auto hand_segment = [&](const std::string& key) {
    reader::testing::SegmentFilesWriter files(index.index, 1);
    // Document 0 with frequency 2 (one VInt each), and a record of no positions.
    const termdict::TermInfo info{.doc_freq = 1, .postings_range = {0, 2}, .positions_range = {0, 1}};
    // The ranges in the term info must cover these bytes exactly: two of postings and one of
    // positions.
    files.add_field(body, 2, {{key, info}}, {0x80, 0x82}, {0x80});
    return files.finish();
  };
  try {
    // The keys differ, so each term comes from one segment only.
    index.merge({hand_segment("x"), hand_segment("y")});
    FAIL() << "merged";
  } catch (const error::ScrivelError& e) {
    ASSERT_EQ(e.kind(), error::ErrorKind::DataCorruption) << e.what();
    // The message carries both numbers: the frequency from the postings and the count from the
    // positions record.
    EXPECT_EQ(e.corruption()->comment, "a term occurring 2 times has 0 positions");
  }
}

TEST(IndexMerger, ShortFieldNormsAreReportedAsCorruption) {
  schema::SchemaBuilder builder;
  const Field body = builder.add_text_field("body", text_options(IndexRecordOption::WithFreqs));
  TestIndex index(builder.build());
  reader::testing::SegmentFilesWriter files(index.index, 3);
  // A field without terms, so the postings have nothing to object to and the norms are the only
  // damage.
  files.add_field(body, 0, {});
  files.add_fieldnorms(body, {1, 1});  // one id short
  const index::SegmentMeta damaged = files.finish();
  // One document without fields; its norms are intact, so the error must come from the other
  // segment.
  const index::SegmentMeta good = index.write(std::vector<CompactDoc>(1));
  try {
    index.merge({good, damaged});
    FAIL() << "merged";
  } catch (const error::ScrivelError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::DataCorruption) << e.what();
  }
}

TEST(IndexMerger, SchemaWithoutFastFieldsStillGetsAColumnFile) {
  schema::SchemaBuilder builder;
  builder.add_text_field("body", text_options(IndexRecordOption::Basic));
  TestIndex index(builder.build());
  // Of these three documents two survive, which with the two of the next segment makes the 4
  // checked below.
  const index::SegmentMeta a = index.write(std::vector<CompactDoc>(3), {1});
  const index::SegmentMeta b = index.write(std::vector<CompactDoc>(2));
  const reader::SegmentReader merged = index.open(index.merge({a, b}));
  // The column file must know its document count even though it holds no columns.
  EXPECT_EQ(merged.fast_fields().columnar().num_docs(), 4u);
  EXPECT_TRUE(merged.fast_fields().columnar().iter_columns().empty());
}

// Random segments with random deletes, merged, against one segment written
// from the surviving documents in the same order.
TEST(IndexMerger, MergeEqualsTheSegmentOfTheSurvivors) {
  // The text fields cover all three record options, one of them without norms, and are joined by a
  // numeric and a JSON field, so the different kinds of postings are merged in each round.
  schema::SchemaBuilder builder;
  const Field body =
      builder.add_text_field("body", text_options(IndexRecordOption::WithFreqsAndPositions).set_stored());
  const Field tag = builder.add_text_field("tag", text_options(IndexRecordOption::Basic));
  const Field freq_only = builder.add_text_field("freq_only", text_options(IndexRecordOption::WithFreqs, false));
  const Field num = builder.add_field(schema::FieldEntry(
      "num", schema::FieldType::u64(schema::NumericOptions().set_fast().set_indexed().set_stored())));
  const Field attrs = builder.add_field(schema::FieldEntry(
      "attrs", schema::FieldType::json_object(schema::JsonObjectOptions().set_indexing_options(
                   schema::TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)))));
  const schema::Schema schema = builder.build();
  const std::vector<std::string> vocabulary = {"apple", "pear", "plum", "fig", "kiwi", "lime", "date", "yuzu"};

  // The fixed seed repeats the same sequence in each run, so a failing round can be reproduced.
  // Adding or removing a draw changes all the rounds after it.
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    index::IndexSettings settings;
    // The small size splits stores into many blocks and the large one keeps them in few, so the
    // rounds can reach both ways of merging a store.
    settings.docstore_blocksize = std::uniform_int_distribution<int>(0, 1)(rng) ? 16'384 : 256;
    TestIndex index(schema, settings);
    const auto random_doc = [&] {
      CompactDoc doc;
      std::string text;
      const int len = std::uniform_int_distribution<int>(0, 60)(rng);
      for (int i = 0; i < len; ++i) text += vocabulary[rng() % vocabulary.size()] + " ";
      // With no words drawn, the field is left out about half the time and added as empty text
      // otherwise, since the two may be treated differently.
      if (len > 0 || rng() % 2) doc.add_field_value(body, std::string_view(text));
      doc.add_field_value(tag, std::string_view(vocabulary[rng() % 3]));
      // The two words can be equal, which gives a frequency of 2.
      doc.add_field_value(freq_only, std::string_view(vocabulary[rng() % 4] + " " + vocabulary[rng() % 4]));
      // About a third of the documents have no number, so the column and its merge must cope with
      // gaps.
      if (rng() % 3) doc.add_field_value(num, OwnedValue::u64(rng() % 50));
      OwnedValue::Object object;
      object.emplace_back("w", OwnedValue::str(vocabulary[rng() % vocabulary.size()]));
      object.emplace_back("n", OwnedValue::i64(static_cast<std::int64_t>(rng() % 5)));
      doc.add_field_value(attrs, OwnedValue::object(std::move(object)));
      return doc;
    };
    std::vector<index::SegmentMeta> metas;
    // Filled segment by segment in document order, which is the order the merge must keep.
    std::vector<CompactDoc> survivors;
    const int num_segments = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int s = 0; s < num_segments; ++s) {
      const std::uint32_t num_docs = std::uniform_int_distribution<std::uint32_t>(1, 300)(rng);
      std::vector<CompactDoc> docs;
      for (std::uint32_t d = 0; d < num_docs; ++d) docs.push_back(random_doc());
      std::vector<DocId> deleted;
      const int delete_mode = std::uniform_int_distribution<int>(0, 3)(rng);  // none, some, most, all
      for (DocId d = 0; d < num_docs; ++d) {
        // Mode 1 deletes about one document in four and mode 2 about three in four. Mode 3 deletes
        // the whole segment and mode 0 nothing.
        const bool dead = delete_mode == 3 || (delete_mode == 1 && rng() % 4 == 0) || (delete_mode == 2 && rng() % 4);
        if (dead) {
          deleted.push_back(d);
        } else {
          // Copied, as the segment itself still needs the document even when others in it are
          // deleted.
          survivors.push_back(docs[d]);
        }
      }
      metas.push_back(index.write(std::move(docs), deleted));
    }
    if (survivors.empty()) {
      // Nothing alive: the merged segment is empty but complete.
      const reader::SegmentReader merged = index.open(index.merge(metas));
      EXPECT_EQ(merged.max_doc(), 0u);
      EXPECT_TRUE(read_field(merged, body).empty());
      continue;
    }
    // Taken now because the vector is moved away on the next line.
    const std::uint32_t num_survivors = static_cast<std::uint32_t>(survivors.size());
    // The reference is written by the segment writer alone, in the same index and with the same
    // settings, so differences come from the merge.
    const reader::SegmentReader expected = index.open(index.write(std::move(survivors)));
    const reader::SegmentReader merged = index.open(index.merge(metas));
    ASSERT_EQ(merged.max_doc(), num_survivors);
    // Deleted documents are dropped by the merge, so the output needs no delete file.
    ASSERT_FALSE(merged.has_deletes());

    for (const Field field : {body, tag, freq_only, num, attrs}) {
      SCOPED_TRACE(schema.get_field_entry(field).name());
      // Compares terms, document numbers, frequencies and positions at once, for the numeric and
      // JSON fields too.
      EXPECT_EQ(read_field(merged, field), read_field(expected, field));
    }
    // freq_only is left out because it is declared without norms.
    for (const Field field : {body, tag}) {
      const fieldnorm::FieldNormReader got = merged.get_fieldnorms_reader(field);
      const fieldnorm::FieldNormReader want = expected.get_fieldnorms_reader(field);
      // Compares the stored ids and not the lengths they decode to, so the merge must carry them
      // over exactly.
      for (DocId d = 0; d < num_survivors; ++d) ASSERT_EQ(got.fieldnorm_id(d), want.fieldnorm_id(d)) << d;
    }
    const store::StoreReader got_store = merged.get_store_reader(1);
    const store::StoreReader want_store = expected.get_store_reader(1);
    const auto got_column = merged.fast_fields().column_opt<std::uint64_t>("num");
    const auto want_column = expected.fast_fields().column_opt<std::uint64_t>("num");
    // Both columns must exist before they are dereferenced below.
    ASSERT_TRUE(got_column && want_column);
    for (DocId d = 0; d < num_survivors; ++d) {
      // The stored bytes must be identical, although the merge may have cut them into different
      // blocks.
      ASSERT_EQ(stored_text(got_store, d), stored_text(want_store, d)) << d;
      // Compared as lists, so a document without a number must have none on both sides.
      ASSERT_EQ(got_column->values_for_doc(d), want_column->values_for_doc(d)) << d;
    }
  }
}

}  // namespace
}  // namespace scrivel::indexer::merger_test
