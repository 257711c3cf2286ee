/*
 * Checks the indexing path from single occurrences to section bytes and back. The recorders are
 * first driven alone into a capturing serializer; then the writers fill an IndexingContext through
 * subscribe and index_text, and serialize_postings writes term, postings and position sections
 * held in maps. The last test keeps a model of what was indexed and compares each modelled term
 * with what the readers return. Order matters throughout: documents are recorded in increasing
 * order, and the serializer is closed before its sections are opened.
 */
#include "scrivel/postings/postings_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "scrivel/common/file_slice.h"
#include "scrivel/schema/json_object_options.h"
#include "scrivel/schema/text_options.h"
#include "scrivel/postings/segment_postings.h"
#include "scrivel/termdict/termdict.h"
#include "src/base/bytes.h"

namespace scrivel::postings::postings_writer_test {
namespace {

using ByteVec = std::vector<std::uint8_t>;
using Option = IndexRecordOption;

struct Written {
  DocId doc;
  std::uint32_t tf;
  std::vector<std::uint32_t> deltas;
  friend bool operator==(const Written&, const Written&) = default;
};
// Takes the place of FieldSerializer: the recorders' serialize is a template that needs only
// write_doc.
struct CaptureSerializer {
  std::vector<Written> docs;
  void write_doc(DocId doc, std::uint32_t tf, std::span<const std::uint32_t> deltas) {
    // The deltas are copied because the span points into the lender's buffer, which the recorder
    // clears for the next document.
    docs.push_back({doc, tf, {deltas.begin(), deltas.end()}});
  }
};

// Feeds a recorder as subscribe does.
template <class Recorder>
Recorder record(stacker::MemoryArena& arena, const std::vector<std::pair<DocId, std::uint32_t>>& occurrences) {
  Recorder r{};
  // A new recorder has current_doc 0, so without this flag document 0 would look already open and
  // its delta would never be written.
  bool first = true;
  for (const auto& [doc, position] : occurrences) {
    if (first || r.current_doc != doc) {
      if (!first) r.close_doc(arena);
      r.new_doc(doc, arena);
    }
    first = false;
    r.record_position(position, arena);
  }
  // The last document stays open, just as the writers leave it, so serialize has to cope with a
  // missing terminator or frequency.
  return r;
}

TEST(Recorders, ListsAndSerializedDocuments) {
  stacker::MemoryArena arena;
  const auto positions = record<TfAndPositionRecorder>(arena, {{3, 5}, {3, 9}, {10, 2}});
  ByteVec list;
  positions.stack.read_to_end(arena, &list);
  // Each byte is a one-byte VInt with its high bit set. Document 3 gives delta 3, then 5 + 1 and 9
  // + 1, then the terminator 0; document 10 gives delta 7 and 2 + 1, with no terminator.
  EXPECT_EQ(list, (ByteVec{0x83, 0x86, 0x8A, 0x80, 0x87, 0x83}));
  EXPECT_EQ(positions.term_doc_freq(), 2u);
  BufferLender lender;
  CaptureSerializer out;
  positions.serialize(arena, out, lender);
  // The stored 6 and 10 become deltas 6 - 1 = 5 and 10 - 6 = 4, since the running value starts at
  // 1 to undo the added one.
  EXPECT_EQ(out.docs, (std::vector<Written>{{3, 2, {5, 4}}, {10, 1, {2}}}));

  struct Case {
    const char* name;
    std::vector<std::pair<DocId, std::uint32_t>> occurrences;
    std::vector<Written> docs_with_positions, docs_with_freqs, docs_basic;
  };
  const Case cases[] = {
      {"one document, positions 3 and 7", {{4, 3}, {4, 7}}, {{4, 2, {3, 4}}}, {{4, 2, {}}}, {{4, 0, {}}}},
      {"first token at 0 in document 0", {{0, 0}}, {{0, 1, {0}}}, {{0, 1, {}}}, {{0, 0, {}}}},
      {"frequencies 2, 1, 5",
       {{1, 0}, {1, 1}, {2, 0}, {7, 0}, {7, 1}, {7, 2}, {7, 3}, {7, 4}},
       {{1, 2, {0, 1}}, {2, 1, {0}}, {7, 5, {0, 1, 1, 1, 1}}},
       {{1, 2, {}}, {2, 1, {}}, {7, 5, {}}},
       {{1, 0, {}}, {2, 0, {}}, {7, 0, {}}}},
  };
  // The same occurrences go through all three recorders. The lender is shared on purpose: its
  // buffers are cleared at each loan, so nothing of the previous list may show up in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureSerializer p, f, b;
    record<TfAndPositionRecorder>(arena, c.occurrences).serialize(arena, p, lender);
    record<TermFrequencyRecorder>(arena, c.occurrences).serialize(arena, f, lender);
    record<DocIdRecorder>(arena, c.occurrences).serialize(arena, b, lender);
    EXPECT_EQ(p.docs, c.docs_with_positions);
    EXPECT_EQ(f.docs, c.docs_with_freqs);
    EXPECT_EQ(b.docs, c.docs_basic);
  }
}

// Tokens handed over from a list.
class ListTokenStream final : public tokenizer_api::TokenStream {
 public:
  explicit ListTokenStream(std::vector<tokenizer_api::Token> tokens) : tokens_(std::move(tokens)) {}
  // next_ is one past the current token, so token() may be called only after advance() has
  // returned true.
  bool advance() override { return ++next_ <= tokens_.size(); }
  const tokenizer_api::Token& token() const override { return tokens_[next_ - 1]; }
  tokenizer_api::Token& token_mut() override { return tokens_[next_ - 1]; }

 private:
  std::vector<tokenizer_api::Token> tokens_;
  std::size_t next_ = 0;
};

// position_length keeps its default, and the end positions expected below count on that being 1.
tokenizer_api::Token token(std::string text, std::uint64_t position) {
  tokenizer_api::Token t;
  t.text = std::move(text);
  t.position = position;
  return t;
}

using ruvonex::base::bytes_of;

// Lays out a key as the writers expect it, the field id in four big-endian bytes and then the
// text. With an empty text it is the prefix that index_text takes.
ByteVec key(std::uint32_t field, std::string_view text) {
  ByteVec k(4 + text.size());
  for (int i = 0; i < 4; ++i) k[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(field >> (24 - 8 * i));
  std::copy(text.begin(), text.end(), k.begin() + 4);
  return k;
}

TEST(PostingsWriter, IndexTextPositionsAndLongTokens) {
  IndexingContext ctx(64);
  SpecializedPostingsWriter<TfAndPositionRecorder> writer;
  ByteVec buffer = key(0, "");
  IndexingPosition pos;
  // One token exactly at the limit and one a byte over it, so the first is recorded and the second
  // skipped.
  const std::string longest(MAX_TOKEN_LEN, 'x'), too_long(MAX_TOKEN_LEN + 1, 'y');
  ListTokenStream first({token("a", 0), token(longest, 1), token(too_long, 2)});
  writer.index_text(0, first, buffer, ctx, pos);
  EXPECT_EQ(pos.num_tokens, 2u);
  EXPECT_EQ(pos.end_position, 3u);  // positions 0..1 used, the skipped token's 2 is not, then the gap
  // The buffer has to come back as the bare prefix, because the next two calls reuse it as their
  // own.
  EXPECT_EQ(buffer, key(0, ""));
  ListTokenStream second({token("a", 0), token("b", 1), token("c", 2)});
  writer.index_text(0, second, buffer, ctx, pos);
  ListTokenStream third({token("a", 0)});
  writer.index_text(0, third, buffer, ctx, pos);
  // The three values add 2, 3 and 1 tokens; the one that was too long is not counted.
  EXPECT_EQ(writer.total_num_tokens(), 6u);
  // "a" at 0, then at 3 (first value ended at position 1: 1 + 1 + gap), then
  // at 7 (second value ended at 5: 3 + 2 + 1, + gap).
  std::optional<TfAndPositionRecorder> a;
  const ByteVec a_key = key(0, "a");
  ctx.term_index.for_each([&](common::Bytes k, stacker::Addr addr) {
    // Comparing with both end iterators also compares lengths, so a longer key that starts with
    // "a" does not match. The record must be read as the recorder type that wrote it.
    if (std::equal(k.begin(), k.end(), a_key.begin(), a_key.end())) a = ctx.term_index.read<TfAndPositionRecorder>(addr);
  });
  ASSERT_TRUE(a);
  CaptureSerializer out;
  BufferLender lender;
  a->serialize(ctx.arena, out, lender);
  // All three values belong to document 0, so they form one entry with positions 0, 3 and 7,
  // stored as the deltas 0, 3 and 4.
  EXPECT_EQ(out.docs, (std::vector<Written>{{0, 3, {0, 3, 4}}}));
}

// A composite writer that keeps each field's section in memory.
struct MemoryComposite {
  std::map<std::uint32_t, ByteVec>* sections;
  // Held by pointer so that a reference returned by for_field stays valid when the vector grows
  // for a later field.
  std::vector<std::unique_ptr<common::VecWriter>> writers;
  common::Write& for_field(schema::Field field) {
    if (sections->contains(field.field_id())) ADD_FAILURE() << "section opened twice";
    // Indexing the map creates the section, so a field that is never opened has no entry. Map
    // nodes do not move, which keeps the writer's pointer to the bytes good.
    writers.push_back(std::make_unique<common::VecWriter>(&(*sections)[field.field_id()]));
    return *writers.back();
  }
  void close() {}
};
// Acts as the norm readers for a schema where no field has norms.
struct NoNorms {
  std::optional<fieldnorm::FieldNormReader> get_field(schema::Field) const { return std::nullopt; }
};

TEST(PostingsWriter, SerializePostingsOrderAndJsonTerms) {
  schema::SchemaBuilder builder;
  const auto indexed = [](Option option) {
    return schema::TextOptions().set_indexing_options(schema::TextFieldIndexing().set_index_option(option));
  };
  const schema::Field unused = builder.add_text_field("unused", indexed(Option::WithFreqs));
  const schema::Field body = builder.add_text_field("body", indexed(Option::WithFreqsAndPositions));
  const schema::Field json = builder.add_field(schema::FieldEntry(
      "json", schema::FieldType::json_object(schema::JsonObjectOptions().set_indexing_options(
                  schema::TextFieldIndexing().set_index_option(Option::WithFreqsAndPositions)))));
  const schema::Schema schema = builder.build();
  PerFieldPostingsWriter writers = PerFieldPostingsWriter::for_schema(schema);
  IndexingContext ctx(4);

  // Subscribed out of order, so the sorted dictionary below can only come from the sort in
  // sorted_term_tuples.
  for (const char* term : {"b", "abc", "ab"}) {
    writers.get_for_field_mut(body).subscribe(0, 0, key(body.field_id(), term), ctx);
  }
  // JSON: path "k\0x" (a 0x00 inside), a u64 value and a text value.
  const std::uint32_t path_id = ctx.path_to_unordered_id.get_or_allocate_unordered_id(std::string_view("k\0x", 3));
  ByteVec json_key = key(json.field_id(), "");
  // The path id follows the field id in big-endian order, where sorted_term_tuples reads it at
  // offset 4.
  for (int shift = 24; shift >= 0; shift -= 8) json_key.push_back(static_cast<std::uint8_t>(path_id >> shift));
  ByteVec number = json_key;
  number.push_back('u');
  for (int i = 0; i < 7; ++i) number.push_back(0);
  number.push_back(9);
  // In a JSON writer subscribe goes to the document-id recorder, while index_text below uses the
  // field's own. The type code in the key must agree with the call, since serialize picks the
  // recorder type from it.
  writers.get_for_field_mut(json).subscribe(2, 0, number, ctx);
  ByteVec text_prefix = json_key;
  text_prefix.push_back('s');
  ListTokenStream tokens({token("hi", 0), token("hi", 1)});
  IndexingPosition pos;
  writers.get_for_field_mut(json).index_text(2, tokens, text_prefix, ctx, pos);

  std::map<std::uint32_t, ByteVec> terms, postings, positions;
  InvertedIndexSerializer<MemoryComposite> serializer({&terms, {}}, {&postings, {}}, {&positions, {}}, schema);
  serialize_postings(ctx, schema, writers, NoNorms{}, serializer);
  serializer.close();

  // Nothing was recorded for this field, so serialize_postings never opened a section. This has to
  // be asked with contains, as indexing the map would add an entry.
  EXPECT_FALSE(terms.contains(unused.field_id()));
  ASSERT_TRUE(terms.contains(body.field_id()));
  const auto body_dict = termdict::TermDictionary::open(common::FileSlice::from_vec(terms[body.field_id()]));
  std::vector<std::string> order;
  auto stream = body_dict.stream();
  while (stream.advance()) order.emplace_back(stream.key().begin(), stream.key().end());
  // Terms sort by bytes, and a prefix comes before its extensions.
  EXPECT_EQ(order, (std::vector<std::string>{"ab", "abc", "b"}));
  EXPECT_EQ(postings[body.field_id()][0], 3);  // total tokens

  const auto json_dict = termdict::TermDictionary::open(common::FileSlice::from_vec(terms[json.field_id()]));
  // The dictionary term has no field id, and the path itself replaces the path id: "k0x", the end
  // byte, the type code and "hi" make 7 bytes. The length is given because of the embedded zero.
  const std::string text_term("k0x\0shi", 7);
  ByteVec number_term = {'k', '0', 'x', 0, 'u', 0, 0, 0, 0, 0, 0, 0, 9};
  const auto text_info = json_dict.get(bytes_of(text_term));
  const auto number_info = json_dict.get(number_term);
  ASSERT_TRUE(text_info && number_info);
  // The number: document 2, no frequency, the one-byte empty positions record.
  const ByteVec& json_postings = postings[json.field_id()];
  // Posting ranges count from the end of the 8 bytes at the head of the section, hence the added
  // 8. The single byte is document 2 with the high bit set.
  EXPECT_EQ(ByteVec(json_postings.begin() + 8 + static_cast<std::ptrdiff_t>(number_info->postings_range.start),
                    json_postings.begin() + 8 + static_cast<std::ptrdiff_t>(number_info->postings_range.end)),
            (ByteVec{0x82}));
  EXPECT_EQ(number_info->positions_range.end - number_info->positions_range.start, 1u);
  // The text: document 2 with frequency 2, positions 0 and 1.
  EXPECT_EQ(ByteVec(json_postings.begin() + 8 + static_cast<std::ptrdiff_t>(text_info->postings_range.start),
                    json_postings.begin() + 8 + static_cast<std::ptrdiff_t>(text_info->postings_range.end)),
            (ByteVec{0x82, 0x82}));
  EXPECT_EQ(postings[json.field_id()][0], 3);  // two text tokens and one value
}

// Random documents through the postings writers, the serializer and the
// readers, against a map of what was indexed.
TEST(PostingsWriter, RandomSegmentReadsBackAsIndexed) {
  using Model = std::map<std::string, std::map<DocId, std::vector<std::uint32_t>>>;  // term -> doc -> positions
  // The fixed seed makes runs repeatable. The generator carries on from one option to the next, so
  // each option gets different documents.
  std::mt19937 rng(99);
  for (const Option option : {Option::Basic, Option::WithFreqs, Option::WithFreqsAndPositions}) {
    SCOPED_TRACE(option.debug_name());
    schema::SchemaBuilder builder;
    const schema::Field field = builder.add_text_field(
        "f", schema::TextOptions().set_indexing_options(schema::TextFieldIndexing().set_index_option(option)));
    const schema::Schema schema = builder.build();
    PerFieldPostingsWriter writers = PerFieldPostingsWriter::for_schema(schema);
    IndexingContext ctx(16);
    Model model;
    const std::vector<std::string> vocabulary = {"a", "ab", "abc", "b", "common", "rare", "z"};
    for (DocId doc = 0; doc < 700; ++doc) {
      std::vector<tokenizer_api::Token> tokens;
      // A length of 0 gives a document without tokens, so even "common" is missing from some
      // documents and its list has gaps.
      const std::size_t len = rng() % 12;
      for (std::size_t i = 0; i < len; ++i) {
        // "common" everywhere, "rare" seldom, the rest at random.
        const std::string& word = i == 0 ? vocabulary[4] : vocabulary[rng() % vocabulary.size()];
        // Skipping the word still uses up its position i, so positions can have holes and are not
        // the same as token counts.
        if (word == "rare" && rng() % 10 != 0) continue;
        tokens.push_back(token(word, i));
        model[word][doc].push_back(static_cast<std::uint32_t>(i));
      }
      ListTokenStream stream(tokens);
      ByteVec buffer = key(field.field_id(), "");
      // A fresh position state for each document makes positions start at 0 again, which is why
      // the model can store i as it is.
      IndexingPosition pos;
      writers.get_for_field_mut(field).index_text(doc, stream, buffer, ctx, pos);
    }
    std::map<std::uint32_t, ByteVec> terms, postings, positions;
    InvertedIndexSerializer<MemoryComposite> serializer({&terms, {}}, {&postings, {}}, {&positions, {}}, schema);
    serialize_postings(ctx, schema, writers, NoNorms{}, serializer);
    serializer.close();

    const auto dict = termdict::TermDictionary::open(common::FileSlice::from_vec(terms[field.field_id()]));
    // Drops the 8 bytes ahead of the posting lists, so that the ranges from the dictionary can be
    // used directly.
    const auto body = common::SharedBytes::from_vec(postings[field.field_id()]).slice_from(8);
    const auto pos_bytes = common::SharedBytes::from_vec(positions[field.field_id()]);
    for (const auto& [word, docs] : model) {
      SCOPED_TRACE(word);
      const auto info = dict.get(bytes_of(word));
      ASSERT_TRUE(info);
      // This holds for Basic too, although DocIdRecorder has no document count and new_term is
      // given 0, so the figure must come from the documents written.
      ASSERT_EQ(info->doc_freq, docs.size());
      std::optional<positions::PositionReader> reader;
      if (option.has_positions()) {
        reader = positions::PositionReader::open(pos_bytes.slice(info->positions_range.start, info->positions_range.end));
      }
      // Frequencies and positions are requested whatever was recorded, so this also covers asking
      // for more than the index holds.
      SegmentPostings p(BlockSegmentPostings::open(info->doc_freq,
                                                   body.slice(info->postings_range.start, info->postings_range.end),
                                                   option, Option::WithFreqsAndPositions),
                        std::move(reader));
      std::vector<std::uint32_t> got;
      for (const auto& [doc, doc_positions] : docs) {
        ASSERT_EQ(p.doc(), doc);
        // Without recorded frequencies the reader reports 1 for each document, however often the
        // word occurred.
        ASSERT_EQ(p.term_freq(), option.has_freq() ? doc_positions.size() : 1u);
        p.positions(got);
        // The vector is reused from document to document, so positions() must replace its
        // contents, and leave it empty when no positions were recorded.
        ASSERT_EQ(got, option.has_positions() ? doc_positions : std::vector<std::uint32_t>{});
        p.advance();
      }
      // The loop has stepped past the last modelled document, so any other value here means the
      // list holds extra ones.
      EXPECT_EQ(p.doc(), END_OF_DOCS);
    }
  }
}

}  // namespace
}  // namespace scrivel::postings::postings_writer_test
