/*
 * Builds one segment from a stream of documents. add_document checks a document, records its
 * opstamp and column values, has index_document group its values by field and index_field turn
 * each group into terms, and then passes the document to the store. check_document has to come
 * first, because index_field dereferences typed values without testing them. The current id is
 * max_doc_, which rises only after all steps have succeeded. finalize() writes norms, postings and
 * columns in that order, then closes the serializer.
 */
#include "scrivel/indexer/segment_writer.h"

#include <algorithm>
#include <string>
#include <utility>

#include "scrivel/common/debug_text.h"
#include "scrivel/common/io_error.h"
#include "scrivel/directory/composite_file.h"
#include "scrivel/error/error.h"
#include "scrivel/fieldnorm/reader.h"
#include "scrivel/tokenizer/facet_tokenizer.h"
#include "scrivel/tokenizer/tokenized_string.h"

namespace scrivel::indexer {
namespace {

using error::ScrivelError;
using Kind = schema::FieldType::Kind;
using Leaf = schema::document::ReferenceValueLeaf;
using schema::document::CompactDoc;

// Base-2 logarithms of the bucket count: 1,024 to 524,288 buckets, which at 8 bytes each is 8 KiB
// to 4 MiB.
constexpr std::uint32_t MIN_TABLE_BITS = 10;
constexpr std::uint32_t MAX_TABLE_BITS = 19;

// The analyzer name of a field: its own for text and JSON fields that have
// text indexing options, "default" for every other field.
std::string analyzer_name(const schema::FieldEntry& entry) {
  const schema::FieldType& type = entry.field_type();
  const std::optional<schema::TextFieldIndexing>* indexing = nullptr;
  if (const auto* text = type.text_options()) indexing = &text->get_indexing_options();
  if (const auto* json = type.json_object_options()) indexing = &json->get_text_indexing_options();
  // Two cases fall through to "default": a null pointer for other kinds of field, and an empty
  // option for a text or JSON field without text indexing.
  if (indexing != nullptr && indexing->has_value()) return (*indexing)->tokenizer();
  return "default";
}

std::vector<tokenizer::TextAnalyzer> analyzers_for_schema(const schema::Schema& schema,
                                                          const tokenizer::TokenizerManager& tokenizers) {
  std::vector<tokenizer::TextAnalyzer> analyzers;
  analyzers.reserve(schema.num_fields());
  for (const auto& [field, entry] : schema.fields()) {
    // The lookup runs for every field, also for numeric ones that never tokenize, so "default"
    // must be registered for a schema that has such a field.
    std::optional<tokenizer::TextAnalyzer> analyzer = tokenizers.get(analyzer_name(*entry));
    if (!analyzer) throw ScrivelError::schema_error("Error getting tokenizer for field: " + entry->name());
    // One analyzer is pushed per field without gaps, because index_field picks its analyzer by
    // field id.
    analyzers.push_back(std::move(*analyzer));
  }
  return analyzers;
}

// Whether a value of an indexed field of this kind may be `leaf`; text and
// JSON fields take any value (text ignores what it cannot read).
bool fits_field(Kind kind, const Leaf* leaf) {
  // A null leaf means an array or object, which only text and JSON fields accept. Kinds must match
  // exactly with no conversion: an I64 leaf is refused by a U64 field even if its value is
  // positive.
  switch (kind) {
    case Kind::Str:
    case Kind::JsonObject: return true;
    case Kind::U64: return leaf != nullptr && leaf->kind() == Leaf::Kind::U64;
    case Kind::I64: return leaf != nullptr && leaf->kind() == Leaf::Kind::I64;
    case Kind::F64: return leaf != nullptr && leaf->kind() == Leaf::Kind::F64;
    case Kind::Bool: return leaf != nullptr && leaf->kind() == Leaf::Kind::Bool;
    case Kind::Date: return leaf != nullptr && leaf->kind() == Leaf::Kind::Date;
    case Kind::Facet: return leaf != nullptr && leaf->kind() == Leaf::Kind::Facet;
    case Kind::Bytes: return leaf != nullptr && leaf->kind() == Leaf::Kind::Bytes;
    case Kind::IpAddr: return leaf != nullptr && leaf->kind() == Leaf::Kind::IpAddr;
  }
  // Reached only by a kind outside the enumerators above, which is then refused.
  return false;
}

// What index_json_value would refuse, found before anything is indexed.
template <typename V>
void check_json_value(const V& value, std::size_t depth) {
  auto view = value.as_value();
  if (const Leaf* leaf = view.as_leaf()) {
    if (auto error = unsupported_json_leaf(*leaf)) throw std::move(*error);
    return;
  }
  // depth counts the arrays and objects around this value, so exactly MAX_VALUE_NESTING levels are
  // accepted. A leaf has returned above and may sit inside the deepest one.
  if (depth >= schema::document::MAX_VALUE_NESTING) {
    throw ScrivelError::invalid_argument("JSON value nested deeper than " +
                                         std::to_string(schema::document::MAX_VALUE_NESTING) + " arrays and objects");
  }
  if (auto* array = view.as_array()) {
    while (auto element = array->next()) check_json_value(*element, depth + 1);
    return;
  }
  auto* object = view.as_object();
  while (auto entry = object->next()) {
    // A key with a NUL byte is passed over with everything under it, so an unsupported leaf there
    // does not refuse the document. This has to agree with how index_json_value treats such keys.
    if (entry->key.find('\0') == std::string_view::npos) check_json_value(entry->value, depth + 1);
  }
}

}  // namespace

std::size_t compute_initial_table_size(std::size_t per_thread_memory_budget) {
  const std::size_t limit = per_thread_memory_budget / 3;
  std::optional<std::uint32_t> bits;
  // Runs upward and overwrites bits, so the largest size that fits remains. For a budget of
  // 3,000,000 the limit is 1,000,000: 8 << 16 is 524,288 and fits, 8 << 17 is 1,048,576 and does
  // not, giving 65,536 buckets.
  for (std::uint32_t n = MIN_TABLE_BITS; n <= MAX_TABLE_BITS; ++n) {
    if ((std::size_t{8} << n) < limit) bits = n;
  }
  if (!bits) {
    throw ScrivelError::invalid_argument("per thread memory budget (=" + std::to_string(per_thread_memory_budget) +
                                         ") is too small. Raise the memory budget or lower the number of threads.");
  }
  return std::size_t{1} << *bits;
}

// The term table of a new segment: the budget must afford the smallest
// one, and the table starts there and doubles as terms arrive. Sized for
// the whole budget at once (4 MB from 12.6 MB on) it cost every segment
// the clearing and the final scan of all its buckets, most of a commit of
// a few documents; the terms are sorted before they are written, so the
// table's size changes no byte of the segment.
std::size_t starting_table_size(std::size_t per_thread_memory_budget) {
  // Called only for its exception on too small a budget; the size it returns is dropped.
  compute_initial_table_size(per_thread_memory_budget);
  return std::size_t{1} << MIN_TABLE_BITS;
}

SegmentWriter::SegmentWriter(std::size_t per_thread_memory_budget, NewSegment segment)
    : schema_(segment.schema),
      ctx_(starting_table_size(per_thread_memory_budget)),
      segment_serializer_(SegmentSerializer::for_segment(segment)),
      per_field_postings_writers_(postings::PerFieldPostingsWriter::for_schema(schema_)),
      per_field_text_analyzers_(analyzers_for_schema(schema_, segment.tokenizers)),
      fieldnorms_writer_(fieldnorm::FieldNormsWriter::for_schema(schema_)),
      fast_field_writers_(
          fastfield::FastFieldsWriter::from_schema_and_tokenizer_manager(schema_, segment.fast_field_tokenizers)) {
  // A starting capacity and not a limit; the vector grows beyond 1,000 documents.
  doc_opstamps_.reserve(1'000);
}

std::size_t SegmentWriter::mem_usage() const {
  // The opstamps and the scratch vectors are not part of this sum.
  return ctx_.mem_usage() + fieldnorms_writer_.mem_usage() +
         static_cast<std::size_t>(fast_field_writers_.mem_usage()) + segment_serializer_.mem_usage();
}

void SegmentWriter::check_document(const CompactDoc& document) const {
  for (const schema::document::FieldValueAddr& entry : document.field_values()) {
    const schema::Field field(entry.field);
    const schema::FieldEntry& field_entry = schema_.get_field_entry(field);
    // index_document skips the same fields, so a value left unchecked here never reaches
    // index_field.
    if (!field_entry.is_indexed()) continue;
    const Value value(&document, entry.value_addr);
    const schema::FieldType& type = field_entry.field_type();
    if (type.kind() == Kind::JsonObject) {
      check_json_value(value, 0);
      continue;
    }
    const auto view = value.as_value();
    if (!fits_field(type.kind(), view.as_leaf())) {
      throw ScrivelError::schema_error("Expected a " + std::string(type.value_type().name()) + " for field " +
                                       common::debug_quoted(field_entry.name()));
    }
  }
}

void SegmentWriter::add_document(const AddOperation& operation) {
  const CompactDoc& document = operation.document;
  // Must stay ahead of the recording steps: when it throws, no id, opstamp, column value or term
  // has been taken for the document.
  check_document(document);
  doc_opstamps_.push_back(operation.opstamp);
  fast_field_writers_.add_document(document);
  index_document(document);
  error::io_errors_as_scrivel_errors([&] { segment_serializer_.get_store_writer().store(document, schema_); });
  // Raised last, since index_field uses max_doc_ as the id of the document being added. If the
  // store throws, doc_opstamps_ is already one entry longer than max_doc_, so the two no longer
  // agree.
  ++max_doc_;
}

void SegmentWriter::index_document(const CompactDoc& document) {
  // The values point into the document passed in, so entries from an earlier call must not be used
  // again; clearing drops them but keeps the capacity.
  field_values_.clear();
  for (const schema::document::FieldValueAddr& entry : document.field_values()) {
    field_values_.emplace_back(schema::Field(entry.field), Value(&document, entry.value_addr));
  }
  // Stable, so that values of one field keep their order in the document, which decides the token
  // positions of a text field with several values.
  std::stable_sort(field_values_.begin(), field_values_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Each pass handles one run of equal fields: fields 2, 0, 2 are sorted to 0, 2, 2 and give a
  // group of one and a group of two. group_ points into field_values_, which must not change size
  // during the loop.
  for (std::size_t start = 0; start < field_values_.size();) {
    const schema::Field field = field_values_[start].first;
    group_.clear();
    std::size_t end = start;
    for (; end < field_values_.size() && field_values_[end].first == field; ++end) {
      group_.push_back(&field_values_[end].second);
    }
    if (schema_.get_field_entry(field).is_indexed()) index_field(field, group_);
    start = end;
  }
}

void SegmentWriter::index_field(schema::Field field, std::span<const Value* const> values) {
  const postings::DocId doc = max_doc_;
  const schema::FieldEntry& entry = schema_.get_field_entry(field);
  const schema::FieldType& type = entry.field_type();
  postings::PostingsWriter& postings_writer = per_field_postings_writers_.get_for_field_mut(field);
  tokenizer::TextAnalyzer& analyzer = per_field_text_analyzers_[field.field_id()];
  // Starts the shared buffer afresh for this field, so nothing of the previous field's term is
  // carried over.
  term_buffer_.clear_with_field(field);

  switch (type.kind()) {
    case Kind::Str: {
      // One position for all values: a later value's tokens follow the
      // earlier ones' (with a gap), and the norm counts them all.
      postings::IndexingPosition position;
      for (const Value* value : values) {
        auto view = value->as_value();
        if (const auto text = view.as_str()) {
          auto stream = analyzer.token_stream(*text);
          postings_writer.index_text(doc, stream, term_buffer_.bytes_mut(), ctx_, position);
        } else if (auto pre_tokenized = std::move(view).into_pre_tokenized_text()) {
          // Tokens supplied with the document are used as they are and bypass the field's
          // analyzer. A value that is neither text nor pre-tokenized adds no token.
          tokenizer::PreTokenizedStream stream(std::move(*pre_tokenized));
          postings_writer.index_text(doc, stream, term_buffer_.bytes_mut(), ctx_, position);
        }
      }
      if (entry.has_fieldnorms()) fieldnorms_writer_.record(doc, field, position.num_tokens);
      return;
    }
    case Kind::Facet: {
      tokenizer::FacetTokenizer facet_tokenizer;
      for (const Value* value : values) {
        const std::optional<std::string_view> facet = value->as_value().as_facet();
        // A fresh position for each facet, unlike text, where it is shared. Its token count is not
        // used, since facets record no norm.
        postings::IndexingPosition position;
        auto stream = facet_tokenizer.token_stream(*facet);
        postings_writer.index_text(doc, stream, term_buffer_.bytes_mut(), ctx_, position);
      }
      return;
    }
    case Kind::JsonObject: {
      // Cleared once per field and document, not per value, so that several JSON values with the
      // same path share their position state.
      json_positions_per_path_.clear();
      // The path writer serves all JSON fields, so the setting of this field has to be applied on
      // every call.
      json_path_writer_.set_expand_dots(type.json_object_options()->is_expand_dots_enabled());
      for (const Value* value : values) {
        // Each value starts again at the root of its own path.
        json_path_writer_.clear();
        index_json_value(doc, *value, analyzer, term_buffer_, json_path_writer_, postings_writer, ctx_,
                         json_positions_per_path_);
      }
      return;
    }
    default: break;
  }

  for (const Value* value : values) {
    const auto view = value->as_value();
    const Leaf& leaf = *view.as_leaf();  // kinds checked by check_document
    switch (type.kind()) {
      case Kind::U64: term_buffer_.set_u64(*leaf.as_u64()); break;
      case Kind::I64: term_buffer_.set_i64(*leaf.as_i64()); break;
      case Kind::F64: term_buffer_.set_f64(*leaf.as_f64()); break;
      case Kind::Bool: term_buffer_.set_bool(*leaf.as_bool()); break;
      case Kind::Date:
        // Instants within the same second become one term: 12.3 s and 12.9 s both give
        // 12,000,000,000 ns.
        term_buffer_.set_i64(leaf.as_datetime()->truncate(common::DateTimePrecision::Seconds).into_timestamp_nanos());
        break;
      case Kind::Bytes: term_buffer_.set_bytes(*leaf.as_bytes()); break;
      case Kind::IpAddr: term_buffer_.set_ip_addr(*leaf.as_ip_addr()); break;
      default: break;
    }
    // Each value is recorded at position 0, as these kinds have no token order.
    postings_writer.subscribe(doc, 0, term_buffer_.bytes(), ctx_);
  }
  // Counts values and not distinct terms: a document with 5 and 5 gets the norm input 2.
  if (entry.has_fieldnorms()) fieldnorms_writer_.record(doc, field, static_cast<std::uint32_t>(values.size()));
}

std::vector<index::Opstamp> SegmentWriter::finalize() && {
  // Documents without a field have recorded no norm for it. Filling up first gives each a norm
  // entry before the norms are serialized.
  fieldnorms_writer_.fill_up_to_max_doc(max_doc_);
  error::io_errors_as_scrivel_errors([&] {
    // The serializer lives only in this scope, so it is gone before the norms file is opened for
    // reading just below.
    if (std::optional<FieldNormsSerializer> fieldnorms = segment_serializer_.extract_fieldnorms_serializer()) {
      fieldnorms_writer_.serialize(*fieldnorms);
    }
    const auto fieldnorm_readers = fieldnorm::FieldNormReaders<directory::CompositeFile>::open(
        segment_serializer_.segment().open_read(index::SegmentComponent::FieldNorms));
    postings::serialize_postings(ctx_, schema_, per_field_postings_writers_, fieldnorm_readers,
                                 segment_serializer_.get_postings_serializer());
    std::move(fast_field_writers_).serialize(&segment_serializer_.get_fast_field_write());
  });
  std::move(segment_serializer_).close();
  // A member is not moved implicitly on return, so without std::move the whole vector would be
  // copied.
  return std::move(doc_opstamps_);
}

}  // namespace scrivel::indexer
