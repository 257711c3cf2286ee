// Test fixture: segments of random documents made of whole words, written
// into an index and kept as token lists so that a reference can scan them.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "scrivel/query/written_index_testing.h"

namespace scrivel::query::testing {

using Tokens = std::vector<std::string>;

struct TokenSegments {
  std::vector<std::vector<Tokens>> docs;    // per segment, per document
  std::vector<std::vector<DocId>> deleted;  // per segment, increasing

  bool is_deleted(std::size_t segment, DocId doc) const {
    return std::binary_search(deleted[segment].begin(), deleted[segment].end(), doc);
  }
};

// One segment per size; each document holds 0 to max_length words drawn by
// pick(rng) and is deleted with probability 0.1. to_docs turns a segment's
// token lists into the documents written.
template <typename Pick, typename ToDocs>
TokenSegments write_token_segments(WrittenIndex& index, std::mt19937& rng, std::initializer_list<DocId> sizes,
                                   Pick&& pick, int max_length, ToDocs&& to_docs) {
  std::uniform_int_distribution<int> length(0, max_length);
  std::bernoulli_distribution deleted(0.1);
  TokenSegments out;
  for (const DocId max_doc : sizes) {
    std::vector<Tokens> docs(max_doc);
    std::vector<DocId> dead;
    for (DocId d = 0; d < max_doc; ++d) {
      const int n = length(rng);
      for (int i = 0; i < n; ++i) docs[d].push_back(pick(rng));
      if (deleted(rng)) dead.push_back(d);
    }
    index.add_segment(to_docs(docs), dead);
    out.docs.push_back(std::move(docs));
    out.deleted.push_back(std::move(dead));
  }
  return out;
}

}  // namespace scrivel::query::testing
