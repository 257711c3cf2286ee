// Test fixture: an in-memory index whose segments the segment writer
// writes from documents, optionally with deleted documents, read back
// through segment readers. It is the searcher of the queries under test and
// provides their BM25 statistics.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "scrivel/common/bitset.h"
#include "scrivel/index/index.h"
#include "scrivel/index/segment.h"
#include "scrivel/index/segment_id.h"
#include "scrivel/indexer/segment_writer.h"
#include "scrivel/query/bm25.h"
#include "scrivel/query/segment_view.h"
#include "scrivel/reader/segment_reader.h"
#include "scrivel/schema/document/default_document.h"

namespace scrivel::query::testing {

class WrittenIndex final : public SearcherView, public Bm25StatisticsProvider {
 public:
  explicit WrittenIndex(schema::Schema schema)
      : index_(index::IndexBuilder().schema(std::move(schema)).create_in_ram()) {}

  const schema::Schema& schema() const { return index_.schema(); }

  // Writes the documents as the next segment; `deleted` are hidden by a
  // deletes file. Returns the segment's ordinal.
  std::size_t add_segment(std::vector<schema::document::CompactDoc> documents,
                          const std::vector<DocId>& deleted = {}) {
    const index::SegmentId id = index::SegmentId::generate_random();
    indexer::NewSegment segment{std::shared_ptr<directory::Directory>(index_.directory().box_clone()),
                                index_.schema(),
                                index_.settings(),
                                index_.tokenizers(),
                                index_.fast_field_tokenizer(),
                                index_.new_segment_meta(id, 0)};
    const auto max_doc = static_cast<std::uint32_t>(documents.size());
    {
      indexer::SegmentWriter writer = indexer::SegmentWriter::for_segment(15'000'000, segment);
      index::Opstamp opstamp = 0;
      for (schema::document::CompactDoc& doc : documents) {
        writer.add_document(indexer::AddOperation{opstamp++, std::move(doc)});
      }
      std::move(writer).finalize();
    }
    index::SegmentMeta meta = index_.new_segment_meta(id, max_doc);
    if (!deleted.empty()) {
      common::BitSet alive = common::BitSet::with_max_value_and_full(max_doc);
      for (DocId doc : deleted) alive.remove(doc);
      meta = meta.with_delete_meta(max_doc - static_cast<std::uint32_t>(alive.len()), 1);
      std::vector<std::uint8_t> body;
      alive.serialize(body);
      directory::WritePtr file = index_.directory().open_write(meta.relative_path(index::SegmentComponent::Delete));
      common::write_all_to(*file, common::Bytes(body));
      file->terminate();
    }
    readers_.push_back(reader::SegmentReader::open(index_.segment(meta)));
    return readers_.size() - 1;
  }

  std::size_t num_segments() const override { return readers_.size(); }
  const SegmentReader& segment(std::size_t ord) const override { return readers_[ord]; }

  std::uint64_t total_num_tokens(schema::Field field) const override {
    std::uint64_t total = 0;
    for (const SegmentReader& r : readers_) total += r.inverted_index(field)->total_num_tokens();
    return total;
  }
  std::uint64_t total_num_docs() const override {
    std::uint64_t total = 0;
    for (const SegmentReader& r : readers_) total += r.max_doc();
    return total;
  }
  std::uint64_t doc_freq(const schema::Term& term) const override {
    std::uint64_t total = 0;
    for (const SegmentReader& r : readers_) total += r.inverted_index(term.field())->doc_freq(term);
    return total;
  }

 private:
  index::Index index_;
  std::vector<reader::SegmentReader> readers_;  // position = segment ordinal
};

}  // namespace scrivel::query::testing
