/*
 * Opens and creates indexes over a managed directory. Opening wraps the directory, loads the
 * metadata into a fresh inventory and builds the handle from both. Creation first writes the
 * metadata of an empty index, then builds the handle from the same values without reading them
 * back. Directory errors caught on the way are rethrown as ScrivelError.
 */
#include "scrivel/index/index.h"

#include "scrivel/directory/directory_error.h"
#include "scrivel/directory/mmap_directory.h"
#include "scrivel/directory/ram_directory.h"
#include "scrivel/error/error.h"
#include "scrivel/index/segment.h"

namespace scrivel::index {

using error::ScrivelError;

namespace {

std::shared_ptr<directory::ManagedDirectory> wrap(std::unique_ptr<directory::Directory> directory) {
  return std::make_shared<directory::ManagedDirectory>(directory::ManagedDirectory::wrap(std::move(directory)));
}

std::unique_ptr<directory::Directory> open_mmap(const std::string& path) {
  try {
    return std::make_unique<directory::MmapDirectory>(directory::MmapDirectory::open(path));
  } catch (const directory::OpenDirectoryError& e) {
    throw directory::to_scrivel_error(e);
  }
}

}  // namespace

bool Index::exists(const directory::Directory& directory) {
  try {
    return directory.exists(META_FILEPATH);
  } catch (const directory::OpenReadError& e) {
    throw directory::to_scrivel_error(e);
  }
}

Index Index::open_in_dir(const std::string& path) { return open(open_mmap(path)); }

Index Index::open(std::unique_ptr<directory::Directory> directory) {
  std::shared_ptr<directory::ManagedDirectory> managed = wrap(std::move(directory));
  std::shared_ptr<SegmentMetaInventory> inventory = SegmentMetaInventory::create();
  const IndexMeta metas = index::load_metas(*managed, *inventory);
  // Only the schema and settings pass from metas to the handle. The segment records expire with
  // metas on return, and searchable_segments() reads "meta.json" again to get them.
  return open_from_metas(std::move(managed), metas, std::move(inventory));
}

Index Index::open_from_metas(std::shared_ptr<directory::ManagedDirectory> directory, const IndexMeta& metas,
                             std::shared_ptr<SegmentMetaInventory> inventory) {
  return Index(std::move(directory), metas.schema, metas.index_settings, std::move(inventory));
}

IndexMeta Index::load_metas() const { return index::load_metas(*directory_, *inventory_); }

std::vector<Segment> Index::searchable_segments() const {
  std::vector<Segment> segments;
  // The loop keeps the returned temporary vector alive, so its records can be moved out.
  for (SegmentMeta& meta : searchable_segment_metas()) segments.push_back(segment(std::move(meta)));
  return segments;
}

Segment Index::segment(SegmentMeta segment_meta) const { return Segment(*this, std::move(segment_meta)); }

void IndexBuilder::validate() const {
  if (!schema_) throw ScrivelError::invalid_argument("no schema passed");
}

schema::Schema IndexBuilder::get_expect_schema() const {
  if (!schema_) throw ScrivelError::index_builder_missing_argument("schema");
  return *schema_;
}

Index IndexBuilder::create_in_dir(const std::string& path) const {
  std::unique_ptr<directory::Directory> directory = open_mmap(path);
  // create() makes no such check and would replace the metadata of an index already there.
  if (Index::exists(*directory)) throw ScrivelError::index_already_exists();
  return create(std::move(directory));
}

Index IndexBuilder::create_in_ram() const {
  return create(std::make_unique<directory::RamDirectory>(directory::RamDirectory::create()));
}

Index IndexBuilder::create(std::unique_ptr<directory::Directory> directory) const {
  // Runs before anything is written, so a builder without a schema leaves the directory alone and
  // fails with InvalidArgument, not with the error of get_expect_schema().
  validate();
  std::shared_ptr<directory::ManagedDirectory> managed = wrap(std::move(directory));
  const schema::Schema schema = get_expect_schema();
  save_new_metas(schema, index_settings_, *managed);
  IndexMeta metas = IndexMeta::with_schema(schema);
  metas.index_settings = index_settings_;
  Index index = Index::open_from_metas(std::move(managed), metas, SegmentMetaInventory::create());
  // open_from_metas() gives default analyzers, so the builder's are put in afterwards. open() has
  // no such step and leaves the defaults.
  index.tokenizers_ = tokenizer_manager_;
  index.fast_field_tokenizers_ = fast_field_tokenizer_manager_;
  return index;
}

}  // namespace scrivel::index
