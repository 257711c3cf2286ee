// Test fixture: an in-memory index whose segments the segment writer
// writes from documents, optionally with deleted documents, read back
// through an index reader's searcher with its BM25 statistics.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "scrivel/common/bitset.h"
#include "scrivel/index/index.h"
#include "scrivel/index/segment.h"
#include "scrivel/index/segment_id.h"
#include "scrivel/indexer/segment_writer.h"
#include "scrivel/query/bm25.h"
#include "scrivel/query/query.h"
#include "scrivel/query/searcher_search.h"
#include "scrivel/reader/index_reader.h"
#include "scrivel/reader/segment_reader.h"
#include "scrivel/reader/segment_testing.h"
#include "scrivel/schema/document/default_document.h"

namespace scrivel::query::testing {

class WrittenIndex {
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
    metas_.push_back(meta);
    searcher_.reset();
    return metas_.size() - 1;
  }

  // A searcher over every segment written so far, in writing order.
  const reader::Searcher& searcher() const {
    if (!searcher_) {
      reader::testing::commit(index_, metas_, metas_.size());
      searcher_.emplace(
          reader::IndexReaderBuilder(index_).reload_policy(reader::ReloadPolicy::Manual).try_into().searcher());
      statistics_.emplace(*searcher_);
    }
    return *searcher_;
  }
  const Bm25StatisticsProvider& statistics() const {
    searcher();
    return *statistics_;
  }
  const SegmentReader& segment(std::uint32_t ord) const { return searcher().segment_reader(ord); }

  EnableScoring scoring() const {
    return EnableScoring::enabled_from_statistics_provider(statistics(), searcher(), schema());
  }

 private:
  index::Index index_;
  std::vector<index::SegmentMeta> metas_;  // position = segment ordinal
  mutable std::optional<reader::Searcher> searcher_;  // built on first use after a change
  mutable std::optional<SearcherStatistics> statistics_;
};

}  // namespace scrivel::query::testing
