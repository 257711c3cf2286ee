// The index's metadata: "meta.json" (which segments make up the last
// commit, with the index settings, the schema and the commit opstamp), the
// per-segment records and the names of a segment's component files.
//
// "meta.json" is written pretty-printed (two-space indentation) followed by
// one line feed, and always replaced whole through the directory's atomic
// write; it carries no file footer.
//
// Format: docs/text_index_format.md
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scrivel/directory/directory.h"
#include "scrivel/index/segment_id.h"
#include "scrivel/schema/schema.h"
#include "scrivel/store/block_codec.h"

namespace scrivel::index {

using Opstamp = std::uint64_t;

inline constexpr const char* META_FILEPATH = "meta.json";

enum class SegmentComponent : std::uint8_t {
  Postings,
  Positions,
  FastFields,
  FieldNorms,
  Terms,
  Store,
  Delete
};
inline constexpr SegmentComponent ALL_SEGMENT_COMPONENTS[] = {
    SegmentComponent::Postings,   SegmentComponent::Positions, SegmentComponent::FastFields,
    SegmentComponent::FieldNorms, SegmentComponent::Terms,     SegmentComponent::Store,
    SegmentComponent::Delete};

struct DeleteMeta {
  std::uint32_t num_deleted_docs = 0;
  Opstamp opstamp = 0;  // selects the deletes file name
  friend bool operator==(const DeleteMeta&, const DeleteMeta&) = default;
};

struct InnerSegmentMeta {
  SegmentId segment_id;
  std::uint32_t max_doc = 0;  // documents, deleted ones included
  std::optional<DeleteMeta> deletes;
};

class SegmentMetaInventory;

// A shared, immutable segment record, listed by its inventory while any copy lives.
class SegmentMeta {
 public:
  const SegmentId& id() const { return inner_->segment_id; }
  std::uint32_t max_doc() const { return inner_->max_doc; }
  std::optional<Opstamp> delete_opstamp() const;
  std::uint32_t num_deleted_docs() const {
    return inner_->deletes ? inner_->deletes->num_deleted_docs : 0;
  }
  bool has_deletes() const { return num_deleted_docs() > 0; }
  const std::optional<DeleteMeta>& deletes() const { return inner_->deletes; }
  // "<32 hex digits>.idx", ..., "<32 hex digits>.<delete opstamp or 0>.del".
  std::string relative_path(SegmentComponent component) const;
  std::set<std::string> list_files() const;
  // The same segment with new deletes, in the same inventory. More deleted
  // documents than max_doc is a caller's error (Panic).
  SegmentMeta with_delete_meta(std::uint32_t num_deleted_docs, Opstamp opstamp) const;

 private:
  friend class SegmentMetaInventory;
  SegmentMeta(std::shared_ptr<const InnerSegmentMeta> inner,
              std::shared_ptr<SegmentMetaInventory> inventory)
      : inner_(std::move(inner)), inventory_(std::move(inventory)) {}

  std::shared_ptr<const InnerSegmentMeta> inner_;
  std::shared_ptr<SegmentMetaInventory> inventory_;
};

// Every segment record in use in the process for one index; holds none alive.
class SegmentMetaInventory : public std::enable_shared_from_this<SegmentMetaInventory> {
 public:
  static std::shared_ptr<SegmentMetaInventory> create() {
    return std::shared_ptr<SegmentMetaInventory>(new SegmentMetaInventory());
  }
  SegmentMeta new_segment_meta(SegmentId segment_id, std::uint32_t max_doc);
  SegmentMeta track(InnerSegmentMeta meta);
  // A SegmentMeta for every record still alive, in no particular order.
  std::vector<SegmentMeta> all();

 private:
  SegmentMetaInventory() = default;
  std::mutex mutex_;
  std::vector<std::weak_ptr<const InnerSegmentMeta>> tracked_;  // guarded by mutex_
};

struct IndexSettings {
  store::Compressor docstore_compression = store::Compressor::Lz4;
  bool docstore_compress_dedicated_thread = true;
  std::uint64_t docstore_blocksize = 16'384;
  friend bool operator==(const IndexSettings&, const IndexSettings&) = default;
};

struct IndexMeta {
  IndexSettings index_settings;
  std::vector<SegmentMeta> segments;  // position = segment ordinal
  schema::Schema schema;
  Opstamp opstamp = 0;
  std::optional<std::string> payload;

  // The metadata of an empty index: default settings, no segments,
  // opstamp 0, no payload.
  static IndexMeta with_schema(schema::Schema schema) {
    return IndexMeta{IndexSettings{}, {}, std::move(schema), 0, std::nullopt};
  }

  // The pretty JSON text, without the final line feed.
  std::string to_json() const;
};

// Reads, parses and registers "meta.json". Throws ScrivelError:
// OpenReadError (missing or unreadable), DataCorruption ("Meta file does not
// contain valid utf8 file.", "Meta file cannot be deserialized. ...").
// Nothing is registered unless the whole text parsed.
IndexMeta load_metas(const directory::Directory& directory, SegmentMetaInventory& inventory);
// Syncs the folder, replaces "meta.json" with the text and a line feed,
// then syncs the folder again: the new "meta.json" survives a power loss
// once this returns. Throws ScrivelError (IoError).
void save_metas(const IndexMeta& metas, directory::Directory& directory);
// The "meta.json" of a new, empty index, made durable as save_metas does.
void save_new_metas(const schema::Schema& schema, const IndexSettings& settings,
                    directory::Directory& directory);

}  // namespace scrivel::index
