// For query tests: one field's inverted index held in memory, written with
// the real postings serializer and read back through the real term
// dictionary and block postings.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "scrivel/common/file_slice.h"
#include "scrivel/common/shared_bytes.h"
#include "scrivel/common/io.h"
#include "scrivel/postings/serializer.h"
#include "scrivel/query/segment_view.h"
#include "src/base/bytes.h"

namespace scrivel::query::testing {

class MemoryInvertedIndex final : public InvertedIndexView {
 public:
  // Each key (dictionary bytes, the term without its type code) with its
  // documents in increasing order; keys in any order.
  explicit MemoryInvertedIndex(const std::map<std::string, std::vector<DocId>>& postings,
                               schema::IndexRecordOption option = schema::IndexRecordOption::WithFreqs)
      : option_(option) {
    std::vector<std::uint8_t> terms, body, positions;
    common::VecWriter terms_out(&terms), body_out(&body), positions_out(&positions);
    postings::FieldSerializer serializer(&terms_out, &body_out, &positions_out, option, 0, std::nullopt);
    const std::vector<std::uint32_t> one_position = {0};
    for (const auto& [key, docs] : postings) {
      serializer.new_term(ruvonex::base::bytes_of(key), static_cast<std::uint32_t>(docs.size()), option.has_freq());
      for (const DocId d : docs) serializer.write_doc(d, 1, one_position);
      serializer.close_term();
    }
    serializer.close();
    dictionary_ = termdict::TermDictionary::open(common::FileSlice::from_vec(std::move(terms)));
    body_ = common::SharedBytes::from_vec(std::move(body)).slice_from(8);  // after the token count
  }

  const termdict::TermDictionary& terms() const override { return dictionary_; }
  postings::BlockSegmentPostings read_block_postings_basic(const termdict::TermInfo& info) const override {
    return postings::BlockSegmentPostings::open(info.doc_freq, body_.slice(info.postings_range.start,
                                                                           info.postings_range.end),
                                                option_, schema::IndexRecordOption::Basic);
  }

 private:
  schema::IndexRecordOption option_;
  termdict::TermDictionary dictionary_ = termdict::TermDictionary::empty();
  common::SharedBytes body_;
};

}  // namespace scrivel::query::testing
