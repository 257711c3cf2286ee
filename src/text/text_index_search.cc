// TextIndex::search: parse over the default field, top-k by BM25 on one
// searcher snapshot, hits mapped back to record ids through the stored id.
#include <string>

#include "scrivel/collector/top_docs.h"
#include "scrivel/query/query_parser/query_parser.h"
#include "scrivel/query/query_parser/query_parser_error.h"
#include "scrivel/query/searcher_search.h"
#include "scrivel/tokenizer/unicode.h"
#include "src/text/engine_error.h"
#include "src/text/text_index.h"
#include "src/vector/error/store_error.h"

namespace ruvonex::text {
namespace {

using vector::error::StoreError;

bool is_blank(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::int32_t c = scrivel::tokenizer::next_code_point(text, &offset);
    if (c < 0 || !scrivel::tokenizer::is_white_space(static_cast<std::uint32_t>(c))) return false;
  }
  return true;
}

}  // namespace

std::vector<TextSearchResult> TextIndex::search(std::string_view query, std::size_t limit) const {
  if (is_blank(query)) return {};

  // One snapshot for the whole search, whatever commits meanwhile.
  const scrivel::reader::Searcher searcher = reader_.searcher();
  const auto parser = scrivel::query::query_parser::QueryParser::for_index(index_, {text_field_});
  const scrivel::query::QueryPtr parsed = with_engine_errors([&] {
    try {
      return parser.parse_query(query);
    } catch (const scrivel::query::query_parser::QueryParserError& e) {
      std::string message = "Invalid query: ";
      message += e.what();
      throw StoreError(message);
    }
  });
  if (limit == 0) throw StoreError("Limit must be greater than 0");

  return with_engine_errors([&] {
    const scrivel::query::SearcherStatistics statistics(searcher);
    const auto hits =
        scrivel::collector::TopDocs::with_limit(limit).search(*parsed, statistics, searcher, searcher.schema());
    std::vector<TextSearchResult> results;
    results.reserve(hits.size());
    for (const auto& [score, address] : hits) {
      // A hit whose id cannot be read is an index fault; dropping it would
      // hide a matching record, so the search fails instead.
      const auto document = searcher.doc(address);
      const auto id = document.get_first(id_field_);
      const auto text = id ? id->as_str() : std::nullopt;
      if (!text) {
        throw StoreError("Document " + std::to_string(address.doc_id) + " of text index segment " +
                         std::to_string(address.segment_ord) + " has no stored id");
      }
      results.push_back(TextSearchResult{std::string(*text), score});
    }
    return results;
  });
}

}  // namespace ruvonex::text
