// Indexing the values of JSON-object fields: every leaf of a value becomes a
// term under the path that leads to it (see indexing_term.h for the key).
//
//   text       's', then each token of the field's analyzer; a path's tokens
//              continue the positions of the path's earlier texts in the
//              same document
//   integers,  'i' (signed), 'u' (unsigned) or 'f' (float), the kind given
//   floats     by common::normalize_*; an infinite or NaN float is skipped
//   date       'd', the instant truncated to whole seconds
//   bool       'o', 0 or 1
//   null       nothing
// Arrays index their elements under their own path. An object key holding
// the byte 0x00 is skipped with everything below it. Facets, byte strings,
// IP addresses and pre-tokenized text have no JSON term.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "scrivel/common/json_path_writer.h"
#include "scrivel/error/error.h"
#include "scrivel/indexer/indexing_term.h"
#include "scrivel/postings/doc_id.h"
#include "scrivel/postings/indexing_context.h"
#include "scrivel/postings/postings_writer.h"
#include "scrivel/schema/document/value.h"
#include "scrivel/tokenizer/tokenizer.h"

namespace scrivel::indexer {

// The running position of each JSON path (by path id) within one JSON field
// of the document being indexed.
class IndexingPositionsPerPath {
 public:
  postings::IndexingPosition& get_position_from_id(std::uint32_t path_id) { return positions_[path_id]; }
  void clear() { positions_.clear(); }

 private:
  std::unordered_map<std::uint32_t, postings::IndexingPosition> positions_;
};

// The error for a leaf that cannot sit inside a JSON value: facets, byte
// strings, IP addresses and pre-tokenized text (SchemaError "... support in
// dynamic fields is not yet implemented"); nothing for any other leaf.
std::optional<error::ScrivelError> unsupported_json_leaf(const schema::document::ReferenceValueLeaf& leaf);

// Indexes one leaf under the path that `json_path_writer` holds.
void index_json_leaf(postings::DocId doc, const schema::document::ReferenceValueLeaf& leaf,
                     tokenizer::TextAnalyzer& text_analyzer, IndexingTerm& term_buffer,
                     const common::JsonPathWriter& json_path_writer, postings::PostingsWriter& postings_writer,
                     postings::IndexingContext& ctx, IndexingPositionsPerPath& positions_per_path);

// Walks `json_value` (anything with as_value()) below the path that
// `json_path_writer` holds, which it leaves as it found it. `term_buffer`
// holds the field id. Throws ScrivelError: SchemaError for an unsupported
// leaf, InvalidArgument for arrays and objects nested deeper than
// MAX_VALUE_NESTING; the leaves met before stay indexed.
template <schema::document::HasValueView V>
void index_json_value(postings::DocId doc, const V& json_value, tokenizer::TextAnalyzer& text_analyzer,
                      IndexingTerm& term_buffer, common::JsonPathWriter& json_path_writer,
                      postings::PostingsWriter& postings_writer, postings::IndexingContext& ctx,
                      IndexingPositionsPerPath& positions_per_path, std::size_t depth = 0) {
  auto view = json_value.as_value();
  if (const auto* leaf = view.as_leaf()) {
    index_json_leaf(doc, *leaf, text_analyzer, term_buffer, json_path_writer, postings_writer, ctx,
                    positions_per_path);
    return;
  }
  if (depth >= schema::document::MAX_VALUE_NESTING) {
    throw error::ScrivelError::invalid_argument("JSON value nested deeper than " +
                                                std::to_string(schema::document::MAX_VALUE_NESTING) +
                                                " arrays and objects");
  }
  if (auto* array = view.as_array()) {
    while (auto element = array->next()) {
      index_json_value(doc, *element, text_analyzer, term_buffer, json_path_writer, postings_writer, ctx,
                       positions_per_path, depth + 1);
    }
    return;
  }
  auto* object = view.as_object();
  while (auto entry = object->next()) {
    if (entry->key.find('\0') != std::string_view::npos) continue;
    json_path_writer.push(entry->key);
    index_json_value(doc, entry->value, text_analyzer, term_buffer, json_path_writer, postings_writer, ctx,
                     positions_per_path, depth + 1);
    json_path_writer.pop();
  }
}

}  // namespace scrivel::indexer
