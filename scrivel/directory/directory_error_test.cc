/*
 * Pins the exact wording of the directory errors, since these strings are what callers read. A
 * table pairs each produced text with the expected one and covers display, debug and the
 * ScrivelError wrapping.
 */
#include "scrivel/directory/directory_error.h"

#include <gtest/gtest.h>

namespace scrivel::directory::directory_error_test {
namespace {

// The version case spells out index format 7 for the running library, so changing that number in
// common::version() means changing the expected text here.
TEST(DirectoryError, Texts) {
  // One I/O error serves many cases; its message is just disk, while its debug form also carries
  // the kind, which shows which of the two a text embeds.
  const common::IoError io(common::IoErrorKind::Other, "disk");
  const struct {
    // An owning string is needed: what() returns a pointer into a temporary error that is gone
    // once the table is built.
    std::string got;
    std::string want;
  } cases[] = {
      {OpenDirectoryError::does_not_exist("/x").display(), "Directory does not exist: '/x'."},
      {OpenDirectoryError::failed_to_create_temp_dir(io).display(),
       "Failed to create a temporary directory: 'disk'."},
      {OpenDirectoryError::io_error(io, "d").display(),
       "IoError 'Custom { kind: Other, error: \"disk\" }' while create directory in: '\"d\"'."},
      {OpenDirectoryError::io_error(io, "d").debug(),
       "IoError { io_error: Custom { kind: Other, error: \"disk\" }, directory_path: \"d\" }"},
      {OpenReadError::file_does_not_exist("a\"b").display(), "Files does not exist: \"a\\\"b\""},
      {OpenReadError::io_error(io, "f").display(),
       "IoError: 'Custom { kind: Other, error: \"disk\" }' happened while opening the following "
       "file for Read: f."},
      {OpenWriteError::io_error(io, "f").display(),
       "IoError 'Custom { kind: Other, error: \"disk\" }' while opening file for write: 'f'."},
      {LockError::io_error(io).debug(), "IoError(Custom { kind: Other, error: \"disk\" })"},
      {Incompatibility::compression_mismatch("lz4", "zstd").debug(),
       "Library was compiled with \"lz4\" compression, index was compressed with \"zstd\". Change "
       "the feature flag "
       "to \"zstd\" and rebuild the library"},
      {OpenReadError::incompatible_index(
           Incompatibility::index_mismatch(common::version(), common::Version{0, 19, 2, 3}))
           .display(),
       "Index version unsupported: Library version: 7, index version: 3. Change scrivel to a "
       "version compatible "
       "with index format 3 (e.g. 0.19.x) and rebuild your project."},
      {to_scrivel_error(OpenReadError::file_does_not_exist("m")).what(),
       "Failed to open file for read: 'FileDoesNotExist(\"m\")'"},
      {error::ScrivelError::lock_failure(std::make_shared<const LockError>(LockError::lock_busy()),
                                         std::nullopt)
           .what(),
       "Failed to acquire Lockfile: LockBusy. None"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports all the texts that differ.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace scrivel::directory::directory_error_test
