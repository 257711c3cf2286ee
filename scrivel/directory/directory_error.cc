/*
 * Builds the directory layer's errors and turns some of them into ScrivelError. Each factory fixes
 * a kind through a private constructor, then stores a display text and a debug text with
 * set_texts; some also attach the underlying error for callers to inspect. The texts are composed
 * once, at creation, so what() merely returns a stored string. An Incompatibility can travel
 * inside an OpenReadError, and to_scrivel_error then wraps a copy of the outer error. Because
 * ScrivelError shows debug texts, wording meant for the end reader has to be in the debug text
 * too.
 */
#include "scrivel/directory/directory_error.h"

#include "scrivel/common/debug_text.h"

namespace scrivel::directory {
namespace {

// Gives the full debug form of an I/O error, kind included, for embedding in a larger text. For
// kind Other with message "disk" it yields Custom { kind: Other, error: "disk" }, where message()
// yields just disk.
std::string io_field(const common::IoError& e) { return e.debug(); }

}  // namespace

// The index's format is named twice because the index is taken as fixed: the advice is to rebuild
// the library to match it. With library "lz4" and index "zstd", the reader is told to change the
// flag to "zstd".
Incompatibility Incompatibility::compression_mismatch(std::string library_format,
                                                      std::string index_format) {
  Incompatibility e(Kind::CompressionMismatch);
  const std::string text = "Library was compiled with " + common::debug_quoted(library_format) +
                           " compression, index was compressed with " +
                           common::debug_quoted(index_format) + ". Change the feature flag to " +
                           common::debug_quoted(index_format) + " and rebuild the library";
  // Display and debug are the same sentence, so the advice survives when an outer error embeds
  // debug().
  e.set_texts(text, text);
  return e;
}

// Compares formats by index_format_version but recommends a release by major and minor, both taken
// from the index's version. An index version of {0, 19, 2, 3} gives "index format 3 (e.g.
// 0.19.x)".
Incompatibility Incompatibility::index_mismatch(common::Version library_version,
                                                common::Version index_version) {
  Incompatibility e(Kind::IndexMismatch);
  e.library_version_ = library_version;
  e.index_version_ = index_version;
  const std::string text =
      "Library version: " + std::to_string(library_version.index_format_version) +
      ", index version: " + std::to_string(index_version.index_format_version) +
      ". Change scrivel to a version compatible with index format " +
      std::to_string(index_version.index_format_version) + " (e.g. " +
      std::to_string(index_version.major) + "." + std::to_string(index_version.minor) +
      ".x) and rebuild your project.";
  e.set_texts(text, text);
  return e;
}

OpenDirectoryError OpenDirectoryError::does_not_exist(const std::string& path) {
  OpenDirectoryError e(Kind::DoesNotExist);
  e.set_texts("Directory does not exist: '" + path + "'.",
              "DoesNotExist(" + common::debug_quoted(path) + ")");
  return e;
}

OpenDirectoryError OpenDirectoryError::not_a_directory(const std::string& path) {
  OpenDirectoryError e(Kind::NotADirectory);
  e.set_texts("Path exists but is not a directory: '" + path + "'.",
              "NotADirectory(" + common::debug_quoted(path) + ")");
  return e;
}

// The display text uses the short message() and the debug text the full form. The I/O error itself
// is not kept, so its kind survives only inside the debug text.
OpenDirectoryError OpenDirectoryError::failed_to_create_temp_dir(common::IoError error) {
  OpenDirectoryError e(Kind::FailedToCreateTempDir);
  e.set_texts("Failed to create a temporary directory: '" + error.message() + "'.",
              "FailedToCreateTempDir(" + io_field(error) + ")");
  return e;
}

OpenDirectoryError OpenDirectoryError::io_error(common::IoError error,
                                                const std::string& directory_path) {
  OpenDirectoryError e(Kind::IoError);
  e.set_texts("IoError '" + io_field(error) + "' while create directory in: '" +
                  common::debug_quoted(directory_path) + "'.",
              "IoError { io_error: " + io_field(error) +
                  ", directory_path: " + common::debug_quoted(directory_path) + " }");
  return e;
}

OpenReadError OpenReadError::file_does_not_exist(const std::string& path) {
  OpenReadError e(Kind::FileDoesNotExist);
  // debug_quoted adds the surrounding quotes and escapes inner ones, so a path a"b appears as
  // "a\"b" in both texts.
  e.set_texts("Files does not exist: " + common::debug_quoted(path),
              "FileDoesNotExist(" + common::debug_quoted(path) + ")");
  return e;
}

OpenReadError OpenReadError::io_error(common::IoError error, const std::string& filepath) {
  OpenReadError e(Kind::IoError);
  e.set_texts("IoError: '" + io_field(error) +
                  "' happened while opening the following file for Read: " + filepath + ".",
              "IoError { io_error: " + io_field(error) +
                  ", filepath: " + common::debug_quoted(filepath) + " }");
  // Must follow set_texts: the texts read error, and this line moves it away. The shared pointer
  // lets copies of this exception refer to one immutable IoError.
  e.io_ = std::make_shared<const common::IoError>(std::move(error));
  return e;
}

OpenReadError OpenReadError::incompatible_index(Incompatibility incompatibility) {
  OpenReadError e(Kind::IncompatibleIndex);
  // Both texts embed the whole incompatibility message, so the rebuild advice reaches the reader
  // whichever one is shown.
  e.set_texts("Index version unsupported: " + incompatibility.debug(),
              "IncompatibleIndex(" + incompatibility.debug() + ")");
  // The move comes last because both texts above call debug() on the incompatibility.
  e.incompatibility_ = std::make_shared<const Incompatibility>(std::move(incompatibility));
  return e;
}

OpenWriteError OpenWriteError::file_already_exists(const std::string& path) {
  OpenWriteError e(Kind::FileAlreadyExists);
  e.set_texts("File already exists: '" + path + "'",
              "FileAlreadyExists(" + common::debug_quoted(path) + ")");
  return e;
}

OpenWriteError OpenWriteError::io_error(common::IoError error, const std::string& filepath) {
  OpenWriteError e(Kind::IoError);
  e.set_texts("IoError '" + io_field(error) + "' while opening file for write: '" + filepath + "'.",
              "IoError { io_error: " + io_field(error) +
                  ", filepath: " + common::debug_quoted(filepath) + " }");
  // Moved only after the texts were built from it; io() is null for the other kind.
  e.io_ = std::make_shared<const common::IoError>(std::move(error));
  return e;
}

DeleteError DeleteError::file_does_not_exist(const std::string& path) {
  DeleteError e(Kind::FileDoesNotExist);
  // Callers act on the kind, so one debug-style text serves as both display and debug.
  const std::string text = "FileDoesNotExist(" + common::debug_quoted(path) + ")";
  e.set_texts(text, text);
  return e;
}

DeleteError DeleteError::io_error(common::IoError error, const std::string& filepath) {
  DeleteError e(Kind::IoError);
  const std::string text = "IoError { io_error: " + io_field(error) +
                           ", filepath: " + common::debug_quoted(filepath) + " }";
  e.set_texts(text, text);
  return e;
}

LockError LockError::lock_busy() {
  LockError e(Kind::LockBusy);
  e.set_texts("LockBusy", "LockBusy");
  return e;
}

// Keeps the failure's details as text alone, unlike OpenReadError and OpenWriteError, which also
// hold the IoError.
LockError LockError::io_error(common::IoError error) {
  LockError e(Kind::IoError);
  const std::string text = "IoError(" + io_field(error) + ")";
  e.set_texts(text, text);
  return e;
}

// Copies the error to the heap so the ScrivelError can outlive the caught exception. The same
// holds for the overloads below.
error::ScrivelError to_scrivel_error(const OpenDirectoryError& e) {
  return error::ScrivelError::open_directory_error(std::make_shared<const OpenDirectoryError>(e));
}
// Copying duplicates the texts but shares the attached IoError or Incompatibility through its
// shared pointer.
error::ScrivelError to_scrivel_error(const OpenReadError& e) {
  return error::ScrivelError::open_read_error(std::make_shared<const OpenReadError>(e));
}
error::ScrivelError to_scrivel_error(const OpenWriteError& e) {
  return error::ScrivelError::open_write_error(std::make_shared<const OpenWriteError>(e));
}
error::ScrivelError to_scrivel_error(const Incompatibility& e) {
  return error::ScrivelError::incompatible_index(std::make_shared<const Incompatibility>(e));
}

}  // namespace scrivel::directory
