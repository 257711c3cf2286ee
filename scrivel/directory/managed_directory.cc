/*
 * Puts a layer over another directory that remembers the names of created files and gives files
 * written through open_write a checksummed footer. Creation registers the name first and saves the
 * set before the file exists; open_read later strips the footer and checks its format. Garbage
 * collection compares the set with the living files, deletes the rest and saves the shortened set.
 * Clones share one set and one mutex, so a name registered through one is known to the others.
 */
#include "scrivel/directory/managed_directory.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "scrivel/common/debug_text.h"
#include "scrivel/common/json_reader.h"
#include "scrivel/common/serialize.h"
#include "scrivel/directory/footer.h"
#include "src/base/crc32.h"

namespace scrivel::directory {

// Held through a shared_ptr, so that clones of the directory work on the same set under the same
// mutex.
struct ManagedDirectory::MetaInformation {
  std::shared_mutex mutex;
  std::unordered_set<std::string> managed_paths;  // guarded by mutex
};

namespace {

using error::ScrivelError;

bool is_managed(const std::string& path) {
  // An empty name, and below a dot name that is not UTF-8, count as managed, so registration puts
  // them to the bare-name test instead of passing over them.
  if (path.empty() || path[0] != '.') return true;
  try {
    common::check_utf8(
        common::Bytes(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
  } catch (const common::IoError&) {
    return true;
  }
  return false;
}

// The text with every byte that starts no valid UTF-8 sequence replaced by
// U+FFFD, so that one damaged name does not make the whole list unreadable.
std::string lossy_utf8(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    // The length follows from the high bits of the lead byte: 0xC3 gives 2, 0xE2 gives 3. A
    // continuation byte such as 0x80 gives 0 and is replaced.
    const std::size_t len = lead < 0x80         ? 1
                            : lead >> 5 == 0x6  ? 2
                            : lead >> 4 == 0xE  ? 3
                            : lead >> 3 == 0x1E ? 4
                                                : 0;
    // The bounds test comes before subspan, so a sequence cut off by the end of the input is never
    // sliced.
    bool valid = len != 0 && i + len <= bytes.size();
    if (valid && len > 1) {
      try {
        common::check_utf8(common::Bytes(bytes).subspan(i, len));
      } catch (const common::IoError&) {
        valid = false;
      }
    }
    if (valid) {
      text.append(reinterpret_cast<const char*>(bytes.data() + i), len);
      i += len;
    } else {
      text += "\xEF\xBF\xBD";
      // Moves on by one byte, not by len, so that good text after a bad lead survives: C3 28
      // becomes U+FFFD followed by "(".
      ++i;
    }
  }
  return text;
}

std::unordered_set<std::string> parse_managed_paths(const std::vector<std::uint8_t>& bytes) {
  const std::string text = lossy_utf8(bytes);
  std::unordered_set<std::string> paths;
  try {
    const common::JsonNode node = common::parse_json(text);
    if (!node.is_array()) common::fail_invalid_type(node, "a sequence");
    for (const common::JsonNode& item : node.elements()) {
      const std::string& name = common::read_string(item);
      // Garbage collection deletes these names: one reaching outside the
      // folder would delete files that are not the index's.
      if (!is_bare_name(name))
        common::fail_data("invalid file name: " + common::debug_quoted(name), item.end());
      // A name listed twice is no error; the set keeps it once.
      paths.insert(name);
    }
  } catch (const common::JsonReadError& e) {
    throw ScrivelError::data_corruption(error::DataCorruption(
        MANAGED_FILEPATH, std::string("Managed file cannot be deserialized: ") + e.what() + ". "));
  }
  return paths;
}

}  // namespace

ManagedDirectory ManagedDirectory::wrap(std::unique_ptr<Directory> directory) {
  auto meta = std::make_shared<MetaInformation>();
  try {
    meta->managed_paths = parse_managed_paths(directory->atomic_read(MANAGED_FILEPATH));
  } catch (const OpenReadError& e) {
    switch (e.kind()) {
      case OpenReadError::Kind::FileDoesNotExist:
        // A new index has no list yet. The set stays empty and the file appears with the first
        // registration.
        break;
      case OpenReadError::Kind::IoError:
        throw to_scrivel_error(e);
      case OpenReadError::Kind::IncompatibleIndex:
        throw to_scrivel_error(*e.incompatibility());
    }
  }
  return ManagedDirectory(std::move(directory), std::move(meta));
}

// The caller must hold the mutex exclusively. The names come out in the set's iteration order, so
// the same set can be saved in different orders.
void ManagedDirectory::save_managed_paths_locked() {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& path : meta_informations_->managed_paths) array.push_back(path);
  std::string text;
  try {
    // dump throws type_error for a string that is not UTF-8; it is turned into the error type
    // callers handle.
    text = array.dump();
  } catch (const nlohmann::json::type_error&) {
    throw common::IoError(common::IoErrorKind::InvalidData, "managed file name is not valid UTF-8");
  }
  text.push_back('\n');
  directory_->atomic_write(
      MANAGED_FILEPATH,
      common::Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void ManagedDirectory::register_file_as_managed(const std::string& path) { register_files_as_managed({path}); }

void ManagedDirectory::register_files_as_managed(const std::vector<std::string>& paths) {
  // Runs over the whole group before the set is touched. A name that is not bare must not get into
  // the saved list, because wrap would then refuse to open the index.
  for (const auto& path : paths) {
    if (is_managed(path) && !is_bare_name(path)) throw invalid_name_error(path);
  }
  std::unique_lock lock(meta_informations_->mutex);
  // Taken before the inserts, which would hide whether this is the first name.
  const bool was_empty = meta_informations_->managed_paths.empty();
  bool added = false;
  for (const auto& path : paths) {
    if (is_managed(path) && meta_informations_->managed_paths.insert(path).second) added = true;
  }
  // Duplicates, known names and unmanaged names leave added false, which saves the durable write.
  if (!added) return;
  // Saved while the lock is held, so two registrations at once cannot overwrite a newer list with
  // an older one.
  save_managed_paths_locked();
  if (was_empty) directory_->sync_directory();
}

GarbageCollectionResult ManagedDirectory::garbage_collect(
    const std::function<std::unordered_set<std::string>()>& get_living_files) {
  std::vector<std::string> dead;
  {
    // Keeps registrations out while the dead files are worked out. get_living_files runs under
    // this lock, so it must not register a file through this directory or a clone: that would wait
    // for the exclusive lock on the same mutex.
    std::shared_lock set_lock(meta_informations_->mutex);
    std::optional<DirectoryLock> meta_lock;
    try {
      meta_lock.emplace(acquire_lock(META_LOCK()));
    } catch (const LockError& e) {
      throw ScrivelError::lock_failure(std::make_shared<const LockError>(e), std::nullopt);
    }
    const std::unordered_set<std::string> living = get_living_files();
    for (const auto& path : meta_informations_->managed_paths) {
      if (!living.contains(path)) dead.push_back(path);
    }
  }
  GarbageCollectionResult result;
  // Both locks have gone out of scope by now. A file that cannot be deleted is only recorded, and
  // its name stays in the set for a later run.
  for (const auto& path : dead) {
    try {
      directory_->delete_file(path);
      result.deleted_files.push_back(path);
    } catch (const DeleteError& e) {
      // The file is already gone, which is the wanted result; counting it as deleted lets its
      // stale name leave the set.
      if (e.kind() == DeleteError::Kind::FileDoesNotExist) {
        result.deleted_files.push_back(path);
      } else {
        result.failed_to_delete_files.push_back(path);
      }
    }
  }
  if (!result.deleted_files.empty()) {
    std::unique_lock lock(meta_informations_->mutex);
    for (const auto& path : result.deleted_files) meta_informations_->managed_paths.erase(path);
    try {
      // The deletions are synced before the shorter list is saved. A crash in between leaves names
      // without files, which the next collection drops; the other order could leave files no list
      // names.
      directory_->sync_directory();
      save_managed_paths_locked();
    } catch (const common::IoError& e) {
      throw ScrivelError::io_error(e);
    }
  }
  return result;
}

std::unique_ptr<Directory> ManagedDirectory::box_clone() const {
  return std::unique_ptr<Directory>(
      new ManagedDirectory(directory_->box_clone(), meta_informations_));
}

std::string ManagedDirectory::debug() const {
  std::string paths;
  {
    std::shared_lock lock(meta_informations_->mutex);
    for (const auto& path : meta_informations_->managed_paths) {
      if (!paths.empty()) paths += ", ";
      paths += common::debug_quoted(path);
    }
  }
  return "ManagedDirectory { directory: " + directory_->debug() +
         ", meta_informations: RwLock { data: " + "MetaInformation { managed_paths: {" + paths +
         "} } } }";
}

std::pair<Footer, FileSlice> ManagedDirectory::read_with_footer(const std::string& path) const {
  const FileSlice file = directory_->open_read(path);
  std::optional<std::pair<Footer, FileSlice>> parts;
  // Footer errors do not know the file name, so they are rewrapped here as open errors; a bad
  // footer gets the path added.
  try {
    parts.emplace(Footer::extract_footer(file));
  } catch (const common::IoError& e) {
    throw OpenReadError::io_error(e, path);
  }
  try {
    parts->first.is_compatible();
  } catch (const Incompatibility& e) {
    throw OpenReadError::incompatible_index(e);
  }
  return std::move(*parts);
}

FileSlice ManagedDirectory::open_read(const std::string& path) const { return read_with_footer(path).second; }

void ManagedDirectory::verify_file(const std::string& path) const {
  const auto [footer, body_slice] = read_with_footer(path);
  // The CRC is compared here and not in open_read, which accepts a file whose body has changed as
  // long as its footer is sound.
  const common::SharedBytes body = body_slice.read_bytes();
  const std::uint32_t crc = ruvonex::base::crc32({body.data(), static_cast<std::size_t>(body.len())});
  if (crc != footer.crc) {
    throw OpenReadError::io_error(
        common::IoError(common::IoErrorKind::InvalidData,
                        "File corrupted: the CRC-32 of its body is " + std::to_string(crc) +
                            ", its footer records " + std::to_string(footer.crc) + "."),
        path);
  }
}

std::shared_ptr<const FileHandle> ManagedDirectory::get_file_handle(const std::string& path) const {
  // Built on the body slice, so offsets and length seen through the handle leave out the footer.
  return std::make_shared<const FileSlice>(open_read(path));
}

// Leaves the name in the managed set; a later collection finds the file missing and drops the
// name.
void ManagedDirectory::delete_file(const std::string& path) { directory_->delete_file(path); }
bool ManagedDirectory::exists(const std::string& path) const { return directory_->exists(path); }

WritePtr ManagedDirectory::open_write(const std::string& path) {
  try {
    // Registers before creating: a crash in between leaves a name without a file, which collection
    // can clear, rather than a file it never learns of.
    register_file_as_managed(path);
  } catch (const common::IoError& e) {
    throw OpenWriteError::io_error(e, path);
  }
  WritePtr inner = directory_->open_write(path);
  // The wrapped writer is taken out of its own buffer and the new buffer goes outside the proxy.
  // Small writes are thus gathered before they are hashed, and the footer follows the last
  // buffered bytes.
  auto proxy = std::make_unique<FooterProxy>(std::move(*inner).into_inner());
  return std::make_unique<common::TerminatingBufWriter>(std::move(proxy));
}

std::vector<std::uint8_t> ManagedDirectory::atomic_read(const std::string& path) const {
  return directory_->atomic_read(path);
}

// Adds no footer, so such a file is read back with atomic_read; open_read would look for a footer
// in it.
void ManagedDirectory::atomic_write(const std::string& path, common::Bytes data) {
  register_file_as_managed(path);
  directory_->atomic_write(path, data);
}

void ManagedDirectory::sync_directory() const { directory_->sync_directory(); }
DirectoryLock ManagedDirectory::acquire_lock(const Lock& lock) const {
  return directory_->acquire_lock(lock);
}
WatchHandle ManagedDirectory::watch(WatchCallback callback) {
  return directory_->watch(std::move(callback));
}

}  // namespace scrivel::directory
