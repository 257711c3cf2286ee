// SegmentWriter: turns a stream of documents into one new segment. Documents
// get ids 0, 1, 2, ... in the order they are added; their terms, field norms
// and column values are held in memory (their stored fields go straight to
// the segment's document store) until finalize() writes every component
// file of the segment.
//
// Terms by field type (the value part of the in-memory key, indexing_term.h):
//   text         each token of the field's analyzer
//   facet        the facet and each of its ancestors
//   u64/i64/f64  the order-preserving 8-byte image; bool as 0 or 1
//   date         the instant truncated to whole seconds, as i64
//   bytes, IP    the raw bytes; the 16 octets of the IPv6 form
//   JSON object  every leaf under its path (json_utils.h)
// Field norms: a text field's token count in the document (all its values
// together); a u64, i64, f64, bool, date, bytes or IP field's number of
// values; none for facets and JSON objects; 0 for a document without the
// field.
//
// One writer belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "scrivel/common/json_path_writer.h"
#include "scrivel/fastfield/fast_fields_writer.h"
#include "scrivel/fieldnorm/writer.h"
#include "scrivel/index/index_meta.h"
#include "scrivel/indexer/indexing_term.h"
#include "scrivel/indexer/json_utils.h"
#include "scrivel/indexer/new_segment.h"
#include "scrivel/indexer/segment_serializer.h"
#include "scrivel/postings/doc_id.h"
#include "scrivel/postings/indexing_context.h"
#include "scrivel/postings/postings_writer.h"
#include "scrivel/schema/document/default_document.h"
#include "scrivel/schema/schema.h"
#include "scrivel/tokenizer/tokenizer.h"

namespace scrivel::indexer {

// One document to add, with the stamp of its add operation.
struct AddOperation {
  index::Opstamp opstamp = 0;
  schema::document::CompactDoc document;
};

// The bucket count of the term table for a per-thread memory budget: the
// largest 2^n, n from 10 to 19, whose 8 bytes per bucket stay strictly below
// a third of the budget. Throws ScrivelError InvalidArgument "per thread
// memory budget (=<budget>) is too small. Raise the memory budget or lower
// the number of threads." when not even 2^10 fits (below 24,579 bytes).
std::size_t compute_initial_table_size(std::size_t per_thread_memory_budget);

class SegmentWriter {
 public:
  // Creates the segment's files (segment_serializer.h) and the in-memory
  // index. Throws ScrivelError: InvalidArgument for too small a budget
  // (before any file exists), the serializer's errors, SchemaError "Error
  // getting tokenizer for field: <name>" for an analyzer name that the index
  // does not know (files already created), the fast-field writer's
  // InvalidArgument "Tokenizer ... not found".
  static SegmentWriter for_segment(std::size_t per_thread_memory_budget, NewSegment segment) {
    return SegmentWriter(per_thread_memory_budget, std::move(segment));
  }

  SegmentWriter(const SegmentWriter&) = delete;
  SegmentWriter& operator=(const SegmentWriter&) = delete;

  // Indexes and stores one document under the id max_doc(). Its values are
  // checked against the schema first: a value of the wrong kind in an
  // indexed facet, u64, i64, f64, bool, date, bytes or IP field throws
  // ScrivelError SchemaError "Expected a <type> for field \"<name>\"", an
  // unsupported leaf in an indexed JSON field throws SchemaError, and in
  // both cases nothing of the document is kept, so the writer stays usable.
  // The document store's errors are thrown as ScrivelError (IoError); after
  // one of those the writer must be dropped, not finalized.
  void add_document(const AddOperation& operation);

  std::uint32_t max_doc() const { return max_doc_; }

  // Reserved memory, page- and table-granular: the term table and arenas,
  // the field-norm buffers, the column writer and the document store's
  // open block.
  std::size_t mem_usage() const;

  // Writes every component file of the segment (field norms first, since
  // the postings read them back for their block maxima) and returns the
  // documents' opstamps by document id. Throws ScrivelError; files written
  // before the failure stay for file collection.
  std::vector<index::Opstamp> finalize() &&;

 private:
  SegmentWriter(std::size_t per_thread_memory_budget, NewSegment segment);

  using Value = schema::document::CompactDocValue;

  // The checks of add_document, before anything is recorded.
  void check_document(const schema::document::CompactDoc& document) const;
  void index_document(const schema::document::CompactDoc& document);
  void index_field(schema::Field field, std::span<const Value* const> values);

  // Built in this order: a too small budget fails before any file exists,
  // an unknown analyzer after the files were created.
  postings::DocId max_doc_ = 0;
  schema::Schema schema_;
  postings::IndexingContext ctx_;
  SegmentSerializer segment_serializer_;
  postings::PerFieldPostingsWriter per_field_postings_writers_;
  std::vector<tokenizer::TextAnalyzer> per_field_text_analyzers_;  // by field id
  fieldnorm::FieldNormsWriter fieldnorms_writer_;
  fastfield::FastFieldsWriter fast_field_writers_;
  common::JsonPathWriter json_path_writer_;
  IndexingPositionsPerPath json_positions_per_path_;
  std::vector<index::Opstamp> doc_opstamps_;  // by document id
  IndexingTerm term_buffer_;
  // Scratch, reused from document to document: the values sorted by field.
  std::vector<std::pair<schema::Field, Value>> field_values_;
  std::vector<const Value*> group_;
};

}  // namespace scrivel::indexer
