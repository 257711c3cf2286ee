// Replacing a file's content atomically: readers see the old file or the
// complete new one, never a mix, also after a crash.
//
// The new content is written into a temporary file in the target's folder,
// synced, and renamed over the target. Callers differ in how they name the
// temporary file, how much they sync and whether they sync the folder; the
// options hold those differences.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "src/base/file.h"
#include "src/base/function_ref.h"

namespace ruvonex::base {

struct ReplaceOptions {
  enum class TempName {
    Given,   // temp_path, created or truncated with mode 0666
    Random,  // ".tmp" and 6 random letters or digits in the target's folder, created
             // exclusively with mode 0600 (the target then has mode 0600)
  };
  TempName temp_name = TempName::Given;
  // For TempName::Given; empty means the target's path followed by ".tmp".
  std::string temp_path;
  // fsync (data and metadata) when true, fdatasync when false.
  bool sync_metadata = true;
  // Sync the folder after the rename so that the rename itself survives a
  // crash. Its failure is ignored: the rename has already happened.
  bool sync_folder = true;
  // A temporary file whose write or sync fails is removed when true and left
  // for a later clean-up when false. After a failed rename it is always removed.
  bool remove_temp_on_write_failure = true;
};

// Creates the temporary file, calls write(file) to fill it (write may throw
// any error, which is passed on), syncs it, renames it over path and syncs
// the folder as the options say. Returns the new file, still open for reading
// and writing, its path() now path. Nothing is renamed unless every step
// before succeeded. Failures of the file calls throw IoError; a failed
// rename has op() Rename and names path.
// Random names: after 65,536 names that all exist, IoError (Open, Other)
// "too many temporary files exist".
File replace_atomically(const std::string& path, FunctionRef<void(File&)> write,
                        const ReplaceOptions& options = {});

// replace_atomically with bytes as the whole new content.
File replace_file(const std::string& path, std::span<const std::uint8_t> bytes,
                  const ReplaceOptions& options = {});

}  // namespace ruvonex::base
