// Postings writers record the indexed terms of one field while a segment is
// built, and stream them, sorted, into the field serializer when the segment
// is written.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "scrivel/common/panic.h"
#include "scrivel/postings/indexing_context.h"
#include "scrivel/postings/recorder.h"
#include "scrivel/postings/serializer.h"
#include "scrivel/schema/field.h"
#include "scrivel/schema/schema.h"
#include "scrivel/tokenizer_api/token_stream.h"

namespace scrivel::postings {

// Tokens longer than this are not indexed.
inline constexpr std::size_t MAX_TOKEN_LEN = 65'530;

// One term of the sorted term list of a segment.
struct TermTuple {
  schema::Field field;
  std::uint32_t ordered_path_id;  // 0 outside JSON fields
  common::Bytes term;             // the key after the field id (and path id)
  stacker::Addr addr;             // the recorder record
};

class PostingsWriter {
 public:
  virtual ~PostingsWriter() = default;

  // Records one occurrence of `term` (a whole indexing-term key). Documents
  // reach a term in increasing order.
  virtual void subscribe(DocId doc, std::uint32_t position, common::Bytes term, IndexingContext& ctx) = 0;
  // Writes the given terms of the field, in order.
  virtual void serialize(std::span<const TermTuple> terms, std::span<const std::string> ordered_id_to_path,
                         const IndexingContext& ctx, FieldSerializer& serializer) const = 0;
  // Indexes one text value. `term_buffer` holds the key up to the token
  // text (the field id, and for JSON the path id and type code); it is left
  // as it came.
  virtual void index_text(DocId doc, tokenizer_api::TokenStream& stream, std::vector<std::uint8_t>& term_buffer,
                          IndexingContext& ctx, IndexingPosition& indexing_position) = 0;
  virtual std::uint64_t total_num_tokens() const = 0;
};

template <class Recorder>
class SpecializedPostingsWriter final : public PostingsWriter {
 public:
  void subscribe(DocId doc, std::uint32_t position, common::Bytes term, IndexingContext& ctx) override {
    record(doc, position, term, ctx);
  }

  void serialize(std::span<const TermTuple> terms, std::span<const std::string>, const IndexingContext& ctx,
                 FieldSerializer& serializer) const override {
    BufferLender lender;
    for (const TermTuple& t : terms) serialize_one_term(t.term, t.addr, ctx, serializer, lender);
  }

  // Tokens are taken a few at a time: their keys are hashed and their
  // buckets prefetched before the first is recorded, so the cache misses of
  // the term table, which dominate indexing, overlap instead of queueing.
  void index_text(DocId doc, tokenizer_api::TokenStream& stream, std::vector<std::uint8_t>& term_buffer,
                  IndexingContext& ctx, IndexingPosition& indexing_position) override {
    const std::size_t path_end = term_buffer.size();
    std::uint32_t end_position = indexing_position.end_position;
    std::uint32_t num_tokens = 0;
    std::size_t pending = 0;
    const auto record_pending = [&] {
      for (std::size_t i = 0; i < pending; ++i) {
        const PendingTerm& term = pending_[i];
        record_hashed(doc, term.position, common::Bytes(term_buffer.data() + term.offset, term.len), term.hash,
                      ctx);
      }
      pending = 0;
      term_buffer.resize(path_end);
    };
    while (stream.advance()) {
      const tokenizer_api::Token& token = stream.token();
      if (token.text.size() > MAX_TOKEN_LEN) continue;
      // term_buffer holds the pending keys one after the other, each the
      // field's prefix (its first path_end bytes) and then the token.
      const std::size_t offset = pending == 0 ? 0 : term_buffer.size();
      if (pending != 0) {
        term_buffer.resize(offset + path_end);
        std::copy_n(term_buffer.data(), path_end, term_buffer.data() + offset);
      }
      term_buffer.insert(term_buffer.end(), token.text.begin(), token.text.end());
      const std::size_t len = std::min(term_buffer.size() - offset, stacker::MAX_KEY_LEN);
      const std::uint32_t hash = stacker::get_hash(common::Bytes(term_buffer.data() + offset, len));
      ctx.term_index.prefetch(hash);
      const std::uint32_t start = indexing_position.end_position + static_cast<std::uint32_t>(token.position);
      end_position = std::max(end_position, start + static_cast<std::uint32_t>(token.position_length));
      pending_[pending++] = PendingTerm{offset, len, start, hash};
      ++num_tokens;
      if (pending == PREFETCH_BATCH) record_pending();
    }
    record_pending();
    // The gap of one position keeps phrases from matching across values.
    indexing_position.end_position = end_position + 1;
    indexing_position.num_tokens += num_tokens;
  }

  std::uint64_t total_num_tokens() const override { return total_num_tokens_; }

  // new_term, the recorder's documents, close_term.
  static void serialize_one_term(common::Bytes term, stacker::Addr addr, const IndexingContext& ctx,
                                 FieldSerializer& serializer, BufferLender& lender) {
    const auto recorder = ctx.term_index.read<Recorder>(addr);
    serializer.new_term(term, recorder.term_doc_freq().value_or(0), Recorder::HAS_TERM_FREQ);
    recorder.serialize(ctx.arena, serializer, lender);
    serializer.close_term();
  }

 private:
  void record(DocId doc, std::uint32_t position, common::Bytes term, IndexingContext& ctx) {
    if (term.size() > stacker::MAX_KEY_LEN) term = term.first(stacker::MAX_KEY_LEN);
    record_hashed(doc, position, term, stacker::get_hash(term), ctx);
  }

  // `term` is at most MAX_KEY_LEN bytes and `hash` its get_hash.
  void record_hashed(DocId doc, std::uint32_t position, common::Bytes term, std::uint32_t hash,
                     IndexingContext& ctx) {
    ++total_num_tokens_;
    stacker::MemoryArena& arena = ctx.arena;
    ctx.term_index.mutate_or_create_hashed<Recorder>(term, hash, [&](std::optional<Recorder> existing) {
      Recorder recorder = existing.value_or(Recorder{});
      if (!existing) {
        recorder.new_doc(doc, arena);
      } else if (recorder.current_doc != doc) {
        recorder.close_doc(arena);
        recorder.new_doc(doc, arena);
      }
      recorder.record_position(position, arena);
      return recorder;
    });
  }

  // Keys hashed and prefetched by index_text but not recorded yet.
  static constexpr std::size_t PREFETCH_BATCH = 8;
  struct PendingTerm {
    std::size_t offset;      // of the key in the term buffer
    std::size_t len;         // of the key
    std::uint32_t position;  // of the token
    std::uint32_t hash;      // of the key
  };

  std::uint64_t total_num_tokens_ = 0;  // occurrences subscribed
  std::array<PendingTerm, PREFETCH_BATCH> pending_{};
};

// Builds the dictionary terms of a JSON field: the path (0x00 bytes written
// as "0"), the end-of-path byte 0x00, then the type code and value.
class JsonTermSerializer {
 public:
  JsonTermSerializer() { buffer_.reserve(48); }
  void clear() { buffer_.clear(); }
  void append_json_path(std::string_view path);
  void truncate(std::size_t len) { buffer_.resize(len); }
  void append(common::Bytes bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }
  std::size_t len() const { return buffer_.size(); }
  common::Bytes bytes() const { return buffer_; }

 private:
  std::vector<std::uint8_t> buffer_;
};

// JSON fields: text values with the field's recorder, every other value as
// document ids only.
template <class Recorder>
class JsonPostingsWriter final : public PostingsWriter {
 public:
  void subscribe(DocId doc, std::uint32_t position, common::Bytes term, IndexingContext& ctx) override {
    non_str_posting_writer_.subscribe(doc, position, term, ctx);
  }

  void serialize(std::span<const TermTuple> terms, std::span<const std::string> ordered_id_to_path,
                 const IndexingContext& ctx, FieldSerializer& serializer) const override {
    JsonTermSerializer term_buffer;
    BufferLender lender;
    std::uint32_t prev_path_id = 0xFFFFFFFFu;
    std::size_t path_len = 0;
    for (const TermTuple& t : terms) {
      if (t.ordered_path_id != prev_path_id) {
        term_buffer.clear();
        term_buffer.append_json_path(ordered_id_to_path[t.ordered_path_id]);
        path_len = term_buffer.len();
        prev_path_id = t.ordered_path_id;
      }
      term_buffer.truncate(path_len);
      term_buffer.append(t.term);
      const std::uint8_t type_code = t.term.empty() ? 0 : t.term[0];
      switch (type_code) {
        case 's':
          SpecializedPostingsWriter<Recorder>::serialize_one_term(term_buffer.bytes(), t.addr, ctx, serializer,
                                                                  lender);
          break;
        case 'b':
        case 'd':
        case 'f':
        case 'h':
        case 'i':
        case 'j':
        case 'o':
        case 'p':
        case 'u':
          SpecializedPostingsWriter<DocIdRecorder>::serialize_one_term(term_buffer.bytes(), t.addr, ctx, serializer,
                                                                       lender);
          break;
        default:
          common::panic("Invalid type code in JSON term");
      }
    }
  }

  void index_text(DocId doc, tokenizer_api::TokenStream& stream, std::vector<std::uint8_t>& term_buffer,
                  IndexingContext& ctx, IndexingPosition& indexing_position) override {
    str_posting_writer_.index_text(doc, stream, term_buffer, ctx, indexing_position);
  }

  std::uint64_t total_num_tokens() const override {
    return str_posting_writer_.total_num_tokens() + non_str_posting_writer_.total_num_tokens();
  }

 private:
  SpecializedPostingsWriter<Recorder> str_posting_writer_;
  SpecializedPostingsWriter<DocIdRecorder> non_str_posting_writer_;
};

// One postings writer per schema field, by field id.
class PerFieldPostingsWriter {
 public:
  static PerFieldPostingsWriter for_schema(const schema::Schema& schema);

  PostingsWriter& get_for_field_mut(schema::Field field) { return *per_field_postings_writers_[field.field_id()]; }
  const PostingsWriter& get_for_field(schema::Field field) const {
    return *per_field_postings_writers_[field.field_id()];
  }

 private:
  std::vector<std::unique_ptr<PostingsWriter>> per_field_postings_writers_;
};

std::unique_ptr<PostingsWriter> posting_writer_from_field_entry(const schema::FieldEntry& entry);

// The recorded terms sorted by field, path and bytes (serialize_postings'
// order), each field's JSON path table given by `to_ordered`.
std::vector<TermTuple> sorted_term_tuples(const IndexingContext& ctx, const schema::Schema& schema,
                                          std::span<const std::uint32_t> to_ordered);

// Writes the whole in-memory index of a segment, field by field in
// increasing order; fields without terms get no section. `FieldNormReaders`
// offers get_field(Field) -> optional FieldNormReader (nothing for a field
// without norms; its read errors pass through). The first error ends the
// serialization and propagates.
template <class FieldNormReaders, class CompositeWrite>
void serialize_postings(const IndexingContext& ctx, const schema::Schema& schema,
                        const PerFieldPostingsWriter& per_field_postings_writers,
                        const FieldNormReaders& fieldnorm_readers, InvertedIndexSerializer<CompositeWrite>& serializer) {
  const auto [to_ordered, ordered_id_to_path] = ctx.path_to_unordered_id.unordered_id_to_ordered_id();
  const std::vector<TermTuple> terms = sorted_term_tuples(ctx, schema, to_ordered);
  for (std::size_t start = 0; start < terms.size();) {
    const schema::Field field = terms[start].field;
    std::size_t end = start;
    while (end < terms.size() && terms[end].field == field) ++end;
    const PostingsWriter& writer = per_field_postings_writers.get_for_field(field);
    FieldSerializer field_serializer =
        serializer.new_field(field, writer.total_num_tokens(), fieldnorm_readers.get_field(field));
    writer.serialize(std::span(terms).subspan(start, end - start), ordered_id_to_path, ctx, field_serializer);
    field_serializer.close();
    start = end;
  }
}

}  // namespace scrivel::postings
