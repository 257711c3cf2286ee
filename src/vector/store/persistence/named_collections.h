// Named collections: the databases of their own that a persistent database
// at the path P keeps in the folder P/collections, the one named N at the
// database path P/collections/N. Its main file therefore is
// P/collections/N.ruvo, and its other files follow the rule of every
// database (store_open.h).
//
// A name is one path component without ".": every function refuses, with
// a StoreError, an empty name ("Collection name cannot be empty") and one
// holding "/", "." or NUL ("Collection name must contain only alphanumeric
// characters and underscores"), so that no name reaches outside the
// folder, and every name's main file is the name with the main-file
// extension added. Callers may narrow the names further (the module
// accepts only "_" and alphanumeric characters) but never widen them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ruvonex::vector::store::persistence {

// P/collections, for the database path P.
std::string collections_folder(const std::string& path);

// P/collections/N: the database path of the collection named name.
std::string collection_path(const std::string& path, std::string_view name);

// The main file of the collection named name: its database path with the
// main-file extension.
std::string collection_main_file(const std::string& path, std::string_view name);

// The collection whose main file an entry of the collections folder would
// be: the entry's file name without the main-file extension, or nothing
// when the name does not end in it. The name is not checked otherwise.
std::optional<std::string> collection_of_main_file(std::string_view file_name);

}  // namespace ruvonex::vector::store::persistence
