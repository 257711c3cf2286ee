// A segment about to be written, with what writing it needs of its index:
// the index's (managed) directory, schema, settings and analyzers, and the
// segment's metadata, which names its files. Copies share the directory.
#pragma once

#include <memory>

#include "scrivel/common/file_slice.h"
#include "scrivel/directory/directory.h"
#include "scrivel/index/index.h"
#include "scrivel/index/index_meta.h"
#include "scrivel/schema/schema.h"
#include "scrivel/tokenizer/tokenizer_manager.h"

namespace scrivel::indexer {

struct NewSegment {
  // A segment of the index with a fresh random id and no document yet,
  // registered in the index's inventory (so its files count as living). The
  // names of the files a segment serializer creates are added to the managed
  // set at once. Throws ScrivelError IoError when the set cannot be saved.
  static NewSegment create(const index::Index& index);

  std::shared_ptr<directory::Directory> directory;    // the index's managed directory
  schema::Schema schema;                              // the index schema
  index::IndexSettings settings;                      // document store compression and block size
  tokenizer::TokenizerManager tokenizers;             // analyzers of indexed text
  tokenizer::TokenizerManager fast_field_tokenizers;  // analyzers of fast text
  index::SegmentMeta meta;                            // id and document count

  // Creates the component's file. Throws ScrivelError OpenWriteError (the
  // file already exists, or an I/O error with its name).
  directory::WritePtr open_write(index::SegmentComponent component) const;
  // The component's body (footer checked and stripped by the managed
  // directory). Throws ScrivelError OpenReadError.
  common::FileSlice open_read(index::SegmentComponent component) const;
};

}  // namespace scrivel::indexer
