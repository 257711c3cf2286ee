// Test support: writes the component files of one segment the way a segment
// writer would, with the parts a test picks, and commits segments into
// "meta.json". Fields written here get hand-made postings bytes; tests of the
// postings layer take the three inverted-index writers and fill them with
// real postings instead.
#pragma once

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scrivel/columnar/columnar_writer.h"
#include "scrivel/common/bitset.h"
#include "scrivel/directory/composite_file.h"
#include "scrivel/index/index.h"
#include "scrivel/index/index_meta.h"
#include "scrivel/schema/document/default_document.h"
#include "scrivel/store/store_writer.h"
#include "scrivel/termdict/termdict.h"
#include "src/base/endian.h"

namespace scrivel::reader::testing {

using index::SegmentComponent;

// A composite file writer whose parts are common::Write sinks, as the
// postings serializer wants them.
class CompositeSink {
 public:
  explicit CompositeSink(directory::CompositeWrite write) : write_(std::move(write)) {}
  common::Write& for_field(schema::Field field) {
    part_.part = &write_.for_field(field);
    return part_;
  }
  void close() { write_.close(); }

 private:
  struct PartSink final : common::Write {
    directory::CompositeWrite::PartWriter* part = nullptr;
    std::size_t write(common::Bytes bytes) override { return part->write(bytes); }
    void flush() override { part->flush(); }
  };
  directory::CompositeWrite write_;
  PartSink part_;
};

class SegmentFilesWriter {
 public:
  SegmentFilesWriter(index::Index index, std::uint32_t max_doc)
      : index_(std::move(index)),
        meta_(index_.new_segment_meta(index::SegmentId::generate_random(), max_doc)),
        terms_(std::in_place, directory::CompositeWrite::wrap(open(SegmentComponent::Terms))),
        postings_(std::in_place, directory::CompositeWrite::wrap(open(SegmentComponent::Postings))),
        positions_(std::in_place, directory::CompositeWrite::wrap(open(SegmentComponent::Positions))),
        fieldnorms_(directory::CompositeWrite::wrap(open(SegmentComponent::FieldNorms))) {}

  // One field's sections: a dictionary of (key, info) pairs in increasing
  // key order, the postings part (total_num_tokens, then `postings`) and
  // the positions part.
  void add_field(schema::Field field, std::uint64_t total_num_tokens,
                 const std::vector<std::pair<std::string, termdict::TermInfo>>& terms,
                 const std::vector<std::uint8_t>& postings = {}, const std::vector<std::uint8_t>& positions = {}) {
    termdict::TermDictionaryBuilder builder(&terms_->for_field(field));
    for (const auto& [key, info] : terms) {
      builder.insert(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), info);
    }
    builder.finish();
    std::uint8_t header[8];
    ruvonex::base::store_le<std::uint64_t>(header, total_num_tokens);
    auto& postings_part = postings_->for_field(field);
    common::write_all_to(postings_part, common::Bytes(header, 8));
    common::write_all_to(postings_part, common::Bytes(postings));
    common::write_all_to(positions_->for_field(field), common::Bytes(positions));
  }
  // A field's norm ids, one per document.
  void add_fieldnorms(schema::Field field, const std::vector<std::uint8_t>& ids) {
    common::write_all_to(fieldnorms_.for_field(field), common::Bytes(ids));
  }
  // The next stored document; documents not stored by finish() are empty.
  void add_document(const schema::document::CompactDoc& doc) { documents_.push_back(doc); }
  // The body of the segment's columnar file (as a FastFieldsWriter
  // serializes it); without one the file holds no column.
  void set_fast_fields(std::vector<std::uint8_t> columnar_file) { fast_fields_ = std::move(columnar_file); }
  // Leaves the component's file out of the segment.
  void omit(SegmentComponent component) { omitted_.insert(component); }

  // Gives the terms, postings and positions writers away (to a postings
  // serializer, which closes them).
  std::tuple<CompositeSink, CompositeSink, CompositeSink> take_inverted_index_writers() {
    auto writers = std::make_tuple(std::move(*terms_), std::move(*postings_), std::move(*positions_));
    terms_.reset();
    postings_.reset();
    positions_.reset();
    return writers;
  }

  // Closes every file and returns the segment's record, with `deleted`
  // marked deleted in a deletes file under `delete_opstamp`. `raw_deletes`
  // replaces that file's body.
  index::SegmentMeta finish(const std::vector<std::uint32_t>& deleted = {}, index::Opstamp delete_opstamp = 1,
                            std::optional<std::vector<std::uint8_t>> raw_deletes = std::nullopt) {
    if (terms_) terms_->close();
    if (postings_) postings_->close();
    if (positions_) positions_->close();
    fieldnorms_.close();
    {
      directory::WritePtr fast = open(SegmentComponent::FastFields);
      if (fast_fields_) {
        common::write_all_to(*fast, common::Bytes(*fast_fields_));
      } else {
        columnar::ColumnarWriter().serialize(meta_.max_doc(), fast.get());
      }
      fast->terminate();
    }
    {
      const index::IndexSettings& settings = index_.settings();
      store::StoreWriter writer(open(SegmentComponent::Store), settings.docstore_compression,
                                settings.docstore_blocksize, false);
      for (std::uint32_t doc = 0; doc < meta_.max_doc(); ++doc) {
        writer.store(doc < documents_.size() ? documents_[doc] : schema::document::CompactDoc(), index_.schema());
      }
      writer.close();
    }
    index::SegmentMeta meta = meta_;
    if (!deleted.empty() || raw_deletes) {
      const auto num_deleted = static_cast<std::uint32_t>(std::max<std::size_t>(deleted.size(), 1));
      meta = meta_.with_delete_meta(num_deleted, delete_opstamp);
      std::vector<std::uint8_t> body;
      if (raw_deletes) {
        body = *raw_deletes;
      } else {
        common::BitSet alive = common::BitSet::with_max_value_and_full(meta_.max_doc());
        for (std::uint32_t doc : deleted) alive.remove(doc);
        alive.serialize(body);
      }
      directory::WritePtr file = index_.directory().open_write(meta.relative_path(SegmentComponent::Delete));
      common::write_all_to(*file, common::Bytes(body));
      file->terminate();
    }
    for (SegmentComponent component : omitted_) index_.directory().delete_file(meta.relative_path(component));
    return meta;
  }

 private:
  directory::WritePtr open(SegmentComponent component) {
    return index_.directory().open_write(meta_.relative_path(component));
  }

  index::Index index_;
  index::SegmentMeta meta_;
  std::optional<CompositeSink> terms_;
  std::optional<CompositeSink> postings_;
  std::optional<CompositeSink> positions_;
  directory::CompositeWrite fieldnorms_;
  std::vector<schema::document::CompactDoc> documents_;
  std::set<SegmentComponent> omitted_;
  std::optional<std::vector<std::uint8_t>> fast_fields_;
};

// Replaces "meta.json" with one listing `segments` in that order.
inline void commit(const index::Index& index, std::vector<index::SegmentMeta> segments, index::Opstamp opstamp) {
  index::save_metas(index::IndexMeta{index.settings(), std::move(segments), index.schema(), opstamp, std::nullopt},
                    index.directory());
}

}  // namespace scrivel::reader::testing
