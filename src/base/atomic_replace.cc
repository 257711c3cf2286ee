/*
 * Fills a temporary file through the caller's callback, syncs it, renames it over the target and
 * then syncs the folder. Syncing before the rename keeps a crash from leaving the target's name on
 * incomplete content. One File object runs through all steps and is handed back at the end.
 */
#include "src/base/atomic_replace.h"

#include <cerrno>
#include <random>

#include "src/base/io_error.h"

namespace ruvonex::base {
namespace {

constexpr int RANDOM_NAME_ATTEMPTS = 65536;

std::string random_suffix(std::minstd_rand& rng) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The bounds are inclusive and sizeof counts the terminating NUL: 63 - 2 = 61, the index of the
  // last digit.
  std::uniform_int_distribution<int> pick(0, sizeof ALPHABET - 2);
  std::string s(6, ' ');
  for (char& c : s) c = ALPHABET[pick(rng)];
  return s;
}

File create_random_temp(const std::string& target) {
  const std::string folder = parent_folder(target);
  std::minstd_rand rng(std::random_device{}());
  for (int attempt = 0; attempt < RANDOM_NAME_ATTEMPTS; ++attempt) {
    const std::string name = folder + "/.tmp" + random_suffix(rng);
    try {
      return File::open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    } catch (const IoError& e) {
      // A taken name leads to another draw. Other errors, such as a missing folder, would not be
      // cured by a new name and are passed on at once.
      if (e.code() != EEXIST && e.code() != EADDRINUSE) throw;
    }
  }
  throw IoError(IoOp::Open, IoProblem::Other, "too many temporary files exist", target);
}

}  // namespace

File replace_atomically(const std::string& path, FunctionRef<void(File&)> write,
                        const ReplaceOptions& options) {
  File file = options.temp_name == ReplaceOptions::TempName::Random
                  ? create_random_temp(path)
                  : File::open(options.temp_path.empty() ? path + ".tmp" : options.temp_path,
                               O_RDWR | O_CREAT | O_TRUNC, 0666);
  const std::string temp = file.path();
  try {
    write(file);
    if (options.sync_metadata) {
      file.sync();
    } else {
      file.sync_data();
    }
  } catch (...) {
    if (options.remove_temp_on_write_failure) try_remove_file(temp);
    throw;
  }
  try {
    rename(temp, path);
  } catch (...) {
    try_remove_file(temp);
    throw;
  }
  if (options.sync_folder) sync_folder(parent_folder(path));
  // The open descriptor follows the file through the rename, so only the remembered path has to
  // change.
  file.set_path(path);
  return file;
}

File replace_file(const std::string& path, std::span<const std::uint8_t> bytes,
                  const ReplaceOptions& options) {
  return replace_atomically(
      path, [&](const File& file) { file.write_all_at(bytes, 0); }, options);
}

}  // namespace ruvonex::base
