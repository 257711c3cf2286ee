/*
 * Turns one leaf of a JSON value into postings. The leaf is screened first, then its path is
 * resolved to an id and the shared term buffer is rebuilt behind its field id as path id, type
 * code and value. Text runs through the analyzer with positions kept per path; other kinds become
 * a single term at position 0.
 */
#include "scrivel/indexer/json_utils.h"

#include <cmath>
#include <variant>

#include "scrivel/common/num_mapping.h"

namespace scrivel::indexer {
namespace {

using Leaf = schema::document::ReferenceValueLeaf;
using schema::Type;

// The active alternative picks the type code, so the caller normalizes unsigned and float values
// first.
void append_number(IndexingTerm& term, const common::NormalizedNumber& number) {
  if (const auto* i = std::get_if<std::int64_t>(&number)) {
    term.append_type_and_u64(Type::I64, common::i64_to_u64(*i));
  } else if (const auto* u = std::get_if<std::uint64_t>(&number)) {
    term.append_type_and_u64(Type::U64, *u);
  } else {
    term.append_type_and_u64(Type::F64, common::f64_to_u64(std::get<double>(number)));
  }
}

}  // namespace

std::optional<error::ScrivelError> unsupported_json_leaf(const Leaf& leaf) {
  const char* what = nullptr;
  switch (leaf.kind()) {
    case Leaf::Kind::Facet: what = "Facet"; break;
    case Leaf::Kind::Bytes: what = "Bytes"; break;
    case Leaf::Kind::IpAddr: what = "IP address"; break;
    case Leaf::Kind::PreTokStr: what = "Pre-tokenized string"; break;
    default: return std::nullopt;
  }
  return error::ScrivelError::schema_error(std::string(what) + " support in dynamic fields is not yet implemented");
}

void index_json_leaf(postings::DocId doc, const Leaf& leaf, tokenizer::TextAnalyzer& text_analyzer,
                     IndexingTerm& term_buffer, const common::JsonPathWriter& json_path_writer,
                     postings::PostingsWriter& postings_writer, postings::IndexingContext& ctx,
                     IndexingPositionsPerPath& positions_per_path) {
  // Null, unsupported and non-finite leaves leave before a path id is requested, so they touch
  // neither the path map nor the buffer.
  if (leaf.kind() == Leaf::Kind::Null) return;
  if (auto error = unsupported_json_leaf(leaf)) throw std::move(*error);
  if (const auto f = leaf.as_f64(); f && !std::isfinite(*f)) return;

  const std::uint32_t path_id = ctx.path_to_unordered_id.get_or_allocate_unordered_id(json_path_writer.as_str());
  // Cuts back to the four field-id bytes, dropping the previous leaf's key. For path id 7 and the
  // value true the key becomes those four bytes, 00 00 00 07, the Bool code and eight value bytes
  // ending in 01, 17 in all.
  term_buffer.truncate_value_bytes(0);
  term_buffer.append_u32(path_id);
  if (const auto text = leaf.as_str()) {
    term_buffer.append_type_code(Type::Str);
    auto stream = text_analyzer.token_stream(*text);
    postings_writer.index_text(doc, stream, term_buffer.bytes_mut(), ctx,
                               positions_per_path.get_position_from_id(path_id));
    return;
  }
  if (const auto u = leaf.as_u64()) {
    append_number(term_buffer, common::normalize_u64(*u));
  } else if (const auto i = leaf.as_i64()) {
    append_number(term_buffer, *i);
  } else if (const auto f = leaf.as_f64()) {
    append_number(term_buffer, common::normalize_f64(*f));
  } else if (const auto date = leaf.as_datetime()) {
    // Instants within one second share a term, still counted in nanoseconds: 5.25 s gives
    // 5,000,000,000.
    const common::DateTime seconds = date->truncate(common::DateTimePrecision::Seconds);
    term_buffer.append_type_and_u64(Type::Date, common::i64_to_u64(seconds.into_timestamp_nanos()));
  } else if (const auto b = leaf.as_bool()) {
    term_buffer.append_type_and_u64(Type::Bool, *b ? 1 : 0);
  }
  postings_writer.subscribe(doc, 0, term_buffer.bytes(), ctx);
}

}  // namespace scrivel::indexer
