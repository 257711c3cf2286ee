/*
 * Turns a database path and a collection name into paths, and a main file's name back into a
 * collection. Each path is built on the shorter one, folder, collection, then main file, so the
 * name check in the middle step covers the last step too.
 */
#include "src/vector/store/persistence/named_collections.h"

#include <filesystem>

#include "src/ruvo/file.h"
#include "src/vector/error/store_error.h"

namespace ruvonex::vector::store::persistence {

namespace {

constexpr char COLLECTIONS_FOLDER[] = "collections";

void check_collection_name(std::string_view name) {
  if (name.empty()) throw StoreError("Collection name cannot be empty");
  // The explicit length 3 keeps the NUL in the searched set; without it the view would stop after
  // "/.".
  if (name.find_first_of(std::string_view("/.\0", 3)) != std::string_view::npos) {
    throw StoreError("Collection name must contain only alphanumeric characters and underscores");
  }
}

}  // namespace

std::string collections_folder(const std::string& path) {
  return (std::filesystem::path(path) / COLLECTIONS_FOLDER).string();
}

std::string collection_path(const std::string& path, std::string_view name) {
  check_collection_name(name);
  return (std::filesystem::path(collections_folder(path)) / name).string();
}

std::string collection_main_file(const std::string& path, std::string_view name) {
  return ruvo::file::RuvoFile::compute_ruvo_path(collection_path(path, name));
}

std::optional<std::string> collection_of_main_file(std::string_view file_name) {
  if (!file_name.ends_with(ruvo::file::RuvoFile::MAIN_FILE_EXTENSION)) return std::nullopt;
  file_name.remove_suffix(ruvo::file::RuvoFile::MAIN_FILE_EXTENSION.size());
  // The bare extension ".ruvo" gives an empty string, not nothing.
  return std::string(file_name);
}

}  // namespace ruvonex::vector::store::persistence
