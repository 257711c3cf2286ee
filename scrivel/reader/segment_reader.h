// SegmentReader: the read-only view of one committed segment. Opening it
// reads only the part tables of the composite files, the column directory
// and the deletes file; terms, postings, positions and stored documents are
// read lazily through shared slices (normally memory-mapped).
//
// A reader never changes once opened, except that it caches the inverted
// index reader of each field asked for. Copies share that cache. Readers are
// shared by searchers and used from any number of threads. The files stay
// readable while any reader, inverted index reader or slice taken from them
// lives, even after the writer deleted them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "scrivel/common/doc_id.h"
#include "scrivel/common/file_slice.h"
#include "scrivel/directory/composite_file.h"
#include "scrivel/fastfield/alive_bitset.h"
#include "scrivel/fastfield/fast_field_readers.h"
#include "scrivel/fieldnorm/reader.h"
#include "scrivel/index/index_meta.h"
#include "scrivel/index/segment.h"
#include "scrivel/reader/inverted_index_reader.h"
#include "scrivel/schema/field.h"
#include "scrivel/schema/schema.h"
#include "scrivel/store/store_reader.h"

namespace scrivel::reader {

using common::DocId;
using FieldNormReaders = fieldnorm::FieldNormReaders<directory::CompositeFile>;

class SegmentReader {
 public:
  // Opens every component of the segment. Throws ScrivelError: OpenReadError
  // for a missing or unreadable component (a missing positions file is not
  // an error: no field then has positions), IoError for a damaged composite
  // file, column file or deletes file, DataCorruption for a deletes file
  // that does not cover exactly the segment's documents.
  static SegmentReader open(const index::Segment& segment) { return open_with_custom_alive_set(segment, nullptr); }
  // The same, hiding further the documents `custom_bitset` does not hold
  // (none when null). The custom set must cover the segment's documents;
  // a stored set of another size fails the open (DataCorruption).
  static SegmentReader open_with_custom_alive_set(const index::Segment& segment,
                                                  const fastfield::AliveBitSet* custom_bitset);
  // The reader of a newer record of this reader's segment (same segment
  // and documents, other deletes): shares every part of this one, the
  // inverted index readers built so far included, and opens only the
  // deletes file `segment` names, since the other files of a segment never
  // change. Throws as open does for that file. A `segment` of another
  // segment or document count stops the operation (Panic).
  SegmentReader with_deletes_of(const index::Segment& segment) const;

  // Documents, deleted ones included.
  DocId max_doc() const { return max_doc_; }
  // Alive documents.
  DocId num_docs() const { return num_docs_; }
  DocId num_deleted_docs() const { return max_doc_ - num_docs_; }
  bool has_deletes() const { return num_deleted_docs() > 0; }
  const index::SegmentId& segment_id() const { return segment_id_; }
  std::optional<index::Opstamp> delete_opstamp() const { return delete_opstamp_; }
  // Null when no document is hidden.
  const fastfield::AliveBitSet* alive_bitset() const { return alive_bitset_opt_ ? &*alive_bitset_opt_ : nullptr; }
  bool is_deleted(DocId doc) const { return alive_bitset_opt_ && alive_bitset_opt_->is_deleted(doc); }
  // The alive documents in increasing order.
  std::vector<DocId> doc_ids_alive() const;

  const schema::Schema& schema() const { return schema_; }
  const fastfield::FastFieldReaders& fast_fields() const { return *fast_fields_readers_; }
  const FieldNormReaders& fieldnorm_readers() const { return fieldnorm_readers_; }
  const common::FileSlice& store_file() const { return store_file_; }

  // A store reader keeping `cache_num_blocks` decompressed blocks. Throws
  // ScrivelError (IoError).
  store::StoreReader get_store_reader(std::size_t cache_num_blocks) const;
  // Throws ScrivelError: SchemaError ("Field norm not found for field
  // \"name\". Was the field set to record norm during indexing?") for a
  // field without norms, IoError for a damaged part, DataCorruption for a
  // part that does not hold one norm per document.
  fieldnorm::FieldNormReader get_fieldnorms_reader(schema::Field field) const;
  // The field's reader, shared by every caller. A field that is not indexed,
  // or has no postings in this segment, gets a new empty reader (not
  // cached). Throws ScrivelError: DataCorruption for an indexed field whose
  // term dictionary or positions part is missing, IoError for a damaged
  // dictionary or postings header.
  std::shared_ptr<const InvertedIndexReader> inverted_index(schema::Field field) const;

 private:
  struct InvertedIndexCache {
    std::shared_mutex lock;
    std::map<schema::Field, std::shared_ptr<const InvertedIndexReader>> readers;  // guarded by lock
  };

  // Everything open() gathers, in the order it opens it.
  struct Parts {
    directory::CompositeFile termdict_composite;
    common::FileSlice store_file;
    directory::CompositeFile postings_composite;
    directory::CompositeFile positions_composite;
    std::shared_ptr<const fastfield::FastFieldReaders> fast_fields_readers;
    FieldNormReaders fieldnorm_readers;
    std::optional<fastfield::AliveBitSet> alive_bitset;
  };
  SegmentReader(const index::Segment& segment, Parts parts);
  std::shared_ptr<const InvertedIndexReader> build_inverted_index(schema::Field field) const;

  std::shared_ptr<InvertedIndexCache> inv_idx_reader_cache_;  // shared by copies
  index::SegmentId segment_id_;
  std::optional<index::Opstamp> delete_opstamp_;  // present when the meta has a DeleteMeta
  DocId max_doc_;
  DocId num_docs_;  // alive_bitset_opt_'s count when present, else max_doc_
  directory::CompositeFile termdict_composite_;
  directory::CompositeFile postings_composite_;
  directory::CompositeFile positions_composite_;  // empty when the segment has no positions file
  std::shared_ptr<const fastfield::FastFieldReaders> fast_fields_readers_;
  FieldNormReaders fieldnorm_readers_;
  common::FileSlice store_file_;  // the store reader is opened on demand
  std::optional<fastfield::AliveBitSet> alive_bitset_opt_;  // absent: every document alive
  schema::Schema schema_;
};

// The documents alive in both sets, which must describe the same number of
// documents (else ScrivelError DataCorruption). Either may be absent.
std::optional<fastfield::AliveBitSet> intersect_alive_bitset(std::optional<fastfield::AliveBitSet> stored,
                                                             const fastfield::AliveBitSet* custom);

}  // namespace scrivel::reader
