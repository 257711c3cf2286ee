/*
 * Turns index metadata into JSON text and back, and keeps track of the segment records in use.
 * Loading runs in stages: read the bytes, check the UTF-8, parse into plain records, and only then
 * register these in the inventory. Saving builds the text and writes it between two directory
 * syncs. Each SegmentMeta holds its record and its inventory by shared pointer, while the
 * inventory holds records weakly under a mutex, so a record lasts as long as its handles.
 */
#include "scrivel/index/index_meta.h"

#include <nlohmann/json.hpp>

#include "scrivel/common/debug_text.h"
#include "scrivel/common/json_reader.h"
#include "scrivel/common/panic.h"
#include "scrivel/common/serialize.h"
#include "scrivel/error/error.h"

namespace scrivel::index {
namespace {

using common::JsonNode;
using common::JsonRecord;
using error::ScrivelError;
using Json = nlohmann::ordered_json;

// The order counts: read_compression() takes position 0 as None and the other as Lz4.
constexpr std::string_view COMPRESSIONS[] = {"none", "lz4"};

const char* extension(SegmentComponent component) {
  switch (component) {
    case SegmentComponent::Postings:
      return ".idx";
    case SegmentComponent::Positions:
      return ".pos";
    case SegmentComponent::FastFields:
      return ".fast";
    case SegmentComponent::FieldNorms:
      return ".fieldnorm";
    case SegmentComponent::Terms:
      return ".term";
    case SegmentComponent::Store:
      return ".store";
    // Deletes files have no fixed extension; relative_path() builds their name from the opstamp
    // before it would call this.
    case SegmentComponent::Delete:
      break;
  }
  return "";
}

std::uint32_t read_u32_value(const JsonNode& node) { return common::read_u32(node); }

store::Compressor read_compression(const JsonNode& node) {
  // rfind from position 0 matches a prefix only, so "zstd" and a longer text such as "zstd9" both
  // get this message instead of the one for an unknown variant.
  if (node.is_string() && node.string().rfind("zstd", 0) == 0) {
    common::fail_data(
        "unsupported variant `zstd`, please enable Scrivel's `zstd-compression` feature",
        node.error_position());
  }
  return common::read_unit_variant(node, COMPRESSIONS) == 0 ? store::Compressor::None
                                                            : store::Compressor::Lz4;
}

IndexSettings read_settings(const JsonNode& node) {
  static constexpr std::string_view MEMBERS[] = {
      "docstore_compression", "docstore_compress_dedicated_thread", "docstore_blocksize"};
  const JsonRecord record(node, "struct IndexSettings", MEMBERS);
  // Starts from the defaults, so a member that is absent keeps its own: without
  // "docstore_blocksize" the block size stays 16384. The numbers passed to find() are positions in
  // MEMBERS.
  IndexSettings settings;
  if (const JsonNode* v = record.find(0)) settings.docstore_compression = read_compression(*v);
  if (const JsonNode* v = record.find(1))
    settings.docstore_compress_dedicated_thread = common::read_bool(*v);
  if (const JsonNode* v = record.find(2)) settings.docstore_blocksize = common::read_u64(*v);
  return settings;
}

InnerSegmentMeta read_segment(const JsonNode& node) {
  static constexpr std::string_view MEMBERS[] = {"segment_id", "max_doc", "deletes"};
  static constexpr std::string_view DELETE_MEMBERS[] = {"num_deleted_docs", "opstamp"};
  const JsonRecord record(node, "struct InnerSegmentMeta", MEMBERS);
  const JsonNode& id_node = record.require(0);
  const auto id = SegmentId::parse(common::read_string(id_node));
  if (!id)
    common::fail_data("invalid UUID text " + common::debug_quoted(id_node.string()),
                      id_node.error_position());
  InnerSegmentMeta meta{*id, read_u32_value(record.require(1)), std::nullopt};
  // to_json() writes null for a segment without deletes, so null has to read as none here.
  if (const JsonNode* deletes = record.find_non_null(2)) {
    const JsonRecord d(*deletes, "struct DeleteMeta", DELETE_MEMBERS);
    meta.deletes = DeleteMeta{read_u32_value(d.require(0)), common::read_u64(d.require(1))};
  }
  return meta;
}

// The parsed text before registration. Its segments are plain records tied to no inventory, so a
// parse that fails halfway leaves the inventory as it was.
struct UntrackedIndexMeta {
  std::vector<InnerSegmentMeta> segments;
  IndexSettings index_settings;
  schema::Schema schema;
  Opstamp opstamp;
  std::optional<std::string> payload;
};

UntrackedIndexMeta read_index_meta(const JsonNode& node) {
  static constexpr std::string_view MEMBERS[] = {"segments", "index_settings", "schema", "opstamp",
                                                 "payload"};
  const JsonRecord record(node, "struct UntrackedIndexMeta", MEMBERS);
  const JsonNode& segments_node = record.require(0);
  if (!segments_node.is_array()) common::fail_invalid_type(segments_node, "a sequence");
  std::vector<InnerSegmentMeta> segments;
  for (const JsonNode& s : segments_node.elements()) segments.push_back(read_segment(s));
  IndexSettings settings;
  // A positional record must hold the settings in their place; one with named members may leave
  // them out and gets the defaults.
  if (record.positional()) {
    settings = read_settings(record.require(1));
  } else if (const JsonNode* v = record.find(1)) {
    settings = read_settings(*v);
  }
  schema::Schema schema = schema::Schema::from_json(record.require(2));
  const Opstamp opstamp = common::read_u64(record.require(3));
  std::optional<std::string> payload;
  // In a positional record the payload's place must exist too, even if it holds null.
  if (record.positional()) record.require(4);
  if (const JsonNode* v = record.find_non_null(4)) payload = common::read_string(*v);
  return UntrackedIndexMeta{std::move(segments), settings, std::move(schema), opstamp,
                            std::move(payload)};
}

ScrivelError meta_corruption(std::string comment) {
  return ScrivelError::data_corruption(error::DataCorruption(META_FILEPATH, std::move(comment)));
}

}  // namespace

std::optional<Opstamp> SegmentMeta::delete_opstamp() const {
  if (!inner_->deletes) return std::nullopt;
  return inner_->deletes->opstamp;
}

std::string SegmentMeta::relative_path(SegmentComponent component) const {
  std::string path = id().uuid_string();
  // Deletes at opstamp 57 give a name ending in ".57.del", so deletes at another opstamp go to
  // another file.
  if (component == SegmentComponent::Delete)
    return path + "." + std::to_string(delete_opstamp().value_or(0)) + ".del";
  return path + extension(component);
}

std::set<std::string> SegmentMeta::list_files() const {
  std::set<std::string> files;
  // The names are listed without a look at the directory, so a segment without deletes still lists
  // its ".0.del" name.
  for (const SegmentComponent c : ALL_SEGMENT_COMPONENTS) files.insert(relative_path(c));
  return files;
}

SegmentMeta SegmentMeta::with_delete_meta(std::uint32_t num_deleted_docs, Opstamp opstamp) const {
  // Equal counts pass: with max_doc 10, 10 deleted documents are accepted and 11 panic.
  if (num_deleted_docs > max_doc())
    common::panic("There cannot be more deleted docs than there are docs.");
  // This record stays unchanged. The new one is tracked beside it under the same segment id, and
  // the inventory lists both while handles to both live.
  return inventory_->track(
      InnerSegmentMeta{id(), max_doc(), DeleteMeta{num_deleted_docs, opstamp}});
}

SegmentMeta SegmentMetaInventory::new_segment_meta(SegmentId segment_id, std::uint32_t max_doc) {
  return track(InnerSegmentMeta{segment_id, max_doc, std::nullopt});
}

SegmentMeta SegmentMetaInventory::track(InnerSegmentMeta meta) {
  auto inner = std::make_shared<const InnerSegmentMeta>(std::move(meta));
  std::lock_guard lock(mutex_);
  // Dead entries are dropped as new ones come, so the list stays as long as
  // the live records.
  std::erase_if(tracked_, [](const auto& weak) { return weak.expired(); });
  tracked_.push_back(inner);
  // shared_from_this() needs an inventory owned by a shared_ptr, which the private constructor and
  // create() ensure. The handle keeps the inventory alive, and the weak entry pointing back avoids
  // an ownership cycle.
  return SegmentMeta(std::move(inner), shared_from_this());
}

std::vector<SegmentMeta> SegmentMetaInventory::all() {
  std::vector<SegmentMeta> live;
  std::lock_guard lock(mutex_);
  for (const auto& weak : tracked_) {
    // lock() gives null once the last handle of a record is gone. Otherwise the strong pointer it
    // returns keeps the record alive for the caller.
    if (auto inner = weak.lock()) live.push_back(SegmentMeta(std::move(inner), shared_from_this()));
  }
  return live;
}

std::string IndexMeta::to_json() const {
  // ordered_json keeps insertion order, so the order of the assignments below is the order of the
  // members in the file.
  Json settings = Json::object();
  settings["docstore_compression"] =
      index_settings.docstore_compression == store::Compressor::Lz4 ? "lz4" : "none";
  // Written only when it differs from the default; read_settings() puts true back when the member
  // is absent.
  if (!index_settings.docstore_compress_dedicated_thread)
    settings["docstore_compress_dedicated_thread"] = false;
  settings["docstore_blocksize"] = index_settings.docstore_blocksize;
  Json segment_array = Json::array();
  for (const SegmentMeta& s : segments) {
    Json segment = Json::object();
    segment["segment_id"] = s.id().hyphenated();
    segment["max_doc"] = s.max_doc();
    if (s.deletes()) {
      // A braced list of pairs that each start with a string becomes a JSON object, not an array.
      segment["deletes"] = Json{{"num_deleted_docs", s.deletes()->num_deleted_docs},
                                {"opstamp", s.deletes()->opstamp}};
    } else {
      segment["deletes"] = nullptr;
    }
    segment_array.push_back(std::move(segment));
  }
  Json meta = Json::object();
  meta["index_settings"] = std::move(settings);
  meta["segments"] = std::move(segment_array);
  meta["schema"] = schema.to_json();
  meta["opstamp"] = opstamp;
  // Without a payload the member is still written, as null, and read_index_meta() reads that as
  // none.
  meta["payload"] = payload ? Json(*payload) : Json(nullptr);
  return meta.dump(2);
}

IndexMeta load_metas(const directory::Directory& directory, SegmentMetaInventory& inventory) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = directory.atomic_read(META_FILEPATH);
  } catch (const directory::OpenReadError& e) {
    throw directory::to_scrivel_error(e);
  }
  try {
    // Checked ahead of the parse so that bad encoding is reported with its own message, without
    // quoting the content.
    common::check_utf8(bytes);
  } catch (const common::IoError&) {
    throw meta_corruption("Meta file does not contain valid utf8 file.");
  }
  const std::string text(bytes.begin(), bytes.end());
  // An optional, so that the value can be built inside the try block and used after it.
  std::optional<UntrackedIndexMeta> untracked;
  try {
    untracked.emplace(read_index_meta(common::parse_json(text)));
  } catch (const common::JsonReadError& e) {
    throw meta_corruption("Meta file cannot be deserialized. " + std::string(e.what()) +
                          ". Content: " + common::debug_quoted(text));
  }
  std::vector<SegmentMeta> segments;
  // Records are registered in file order, which keeps a segment's position equal to its ordinal.
  for (InnerSegmentMeta& s : untracked->segments) segments.push_back(inventory.track(std::move(s)));
  return IndexMeta{untracked->index_settings, std::move(segments), std::move(untracked->schema),
                   untracked->opstamp, std::move(untracked->payload)};
}

void save_metas(const IndexMeta& metas, directory::Directory& directory) {
  std::string text = metas.to_json();
  text.push_back('\n');
  try {
    // The files the new text names must be in the folder before it is.
    directory.sync_directory();
    directory.atomic_write(
        META_FILEPATH,
        common::Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // And the new text itself before this returns: the store empties its
    // log once a commit is in.
    directory.sync_directory();
  } catch (const common::IoError& e) {
    // A failure of the second sync also ends here, after atomic_write() has replaced the text. An
    // error therefore does not mean that the old metadata still stands.
    throw ScrivelError::io_error(e);
  }
}

void save_new_metas(const schema::Schema& schema, const IndexSettings& settings,
                    directory::Directory& directory) {
  IndexMeta metas = IndexMeta::with_schema(schema);
  // with_schema() fills in default settings, so the given ones must be set before the save.
  metas.index_settings = settings;
  save_metas(metas, directory);
}

}  // namespace scrivel::index
