/*
 * Computes the key bound that ends a prefix walk and collects decoded postings blocks into a bit
 * set, checking each document against the segment size before its bit is set.
 */
#include "scrivel/query/automaton_weight.h"

#include <string>

namespace scrivel::query {

std::optional<std::vector<std::uint8_t>> prefix_end(std::span<const std::uint8_t> prefix) {
  std::vector<std::uint8_t> end(prefix.begin(), prefix.end());
  while (!end.empty() && end.back() == 0xFF) end.pop_back();
  // Nothing is left to raise when the prefix is empty or all 0xFF.
  if (end.empty()) return std::nullopt;
  ++end.back();
  return end;
}

void insert_postings(postings::BlockSegmentPostings& postings, common::BitSet& docs, DocId max_doc) {
  for (std::span<const DocId> block = postings.docs(); !block.empty(); block = postings.docs()) {
    for (const DocId doc : block) {
      if (doc >= max_doc) {
        throw error::ScrivelError::data_corruption(error::DataCorruption::comment_only(
            "Postings hold document " + std::to_string(doc) + " in a segment of " + std::to_string(max_doc) +
            " documents"));
      }
      docs.insert(doc);
    }
    postings.advance();
  }
}

}  // namespace scrivel::query
