// The few file operations the segments directory needs: buffered writing with
// a data sync, rename, directory sync, small-file reads, listing, and
// read-only mappings of whole files.
//
// Failures throw HNSWError (Io) whose text starts with the file's path, except
// where a function says it reports success instead. Calls retry while
// interrupted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "src/vector/hnsw/node_storage.h"

namespace ruvonex::vector::hnsw::file_io {

namespace fs = std::filesystem;

// A file created (or truncated) for writing, with permissions 0666 before the
// process's mask. Writes go through an 8 KiB buffer; large writes bypass it.
class OutputFile {
 public:
  explicit OutputFile(const fs::path& path);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // closes without syncing; errors dropped

  void write(std::span<const std::byte> bytes);
  void write(std::span<const std::uint8_t> bytes) { write(std::as_bytes(bytes)); }
  void write_zeros(std::size_t n);
  // Empties the buffer and syncs the file's data (and metadata when `metadata`).
  void sync(bool metadata);
  void close();

 private:
  void flush_buffer();

  fs::path path_;
  int fd_ = -1;
  std::vector<std::byte> buffer_;  // pending bytes, at most BUFFER_SIZE
};

// rename(2); returns 0 or the system's error number.
int rename_file(const fs::path& from, const fs::path& to) noexcept;
// Syncs a directory's entries; returns false on any failure.
bool sync_directory(const fs::path& dir) noexcept;
// Removes a file; returns false when it did not exist or could not be removed.
bool remove_file(const fs::path& path) noexcept;
bool file_exists(const fs::path& path) noexcept;
// Names (not paths) of the directory's entries; throws when it cannot be listed.
std::vector<std::string> list_directory(const fs::path& dir);
// The whole file; throws HNSWError (Io) naming the file when it cannot be
// read or is larger than max_size.
std::string read_file(const fs::path& path, std::size_t max_size);

// A read-only mapping of a whole file (an empty one for an empty file).
node_storage::Mapping map_file(const fs::path& path);
// A page-aligned anonymous copy of `bytes`, for data whose place in a file is
// not aligned for in-place reads.
node_storage::Mapping copy_to_anonymous_mapping(std::span<const std::byte> bytes);

enum class Advice { Random, Sequential, WillNeed, HugePages };
// madvise over the pages covering `bytes`; returns false on failure.
bool advise(std::span<const std::byte> bytes, Advice advice) noexcept;
// mlock; returns false on failure (callers ignore it).
bool lock_in_memory(std::span<const std::byte> bytes) noexcept;

// "<path>: <strerror(err)>"
std::string system_error_text(const fs::path& path, int err);

}  // namespace ruvonex::vector::hnsw::file_io
