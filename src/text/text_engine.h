// TextEngine: the text side of a hybrid search, as the query planner sees
// it. TextIndex implements it; tests can stand in a fixed ranking.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ruvonex::text {

struct TextSearchResult {
  std::string id;  // the record id stored with the document
  float score;     // BM25 score; higher is better
};

class TextEngine {
 public:
  virtual ~TextEngine() = default;
  // At most `limit` results, best first. Throws StoreError.
  virtual std::vector<TextSearchResult> search(std::string_view query, std::size_t limit) const = 0;
};

}  // namespace ruvonex::text
