// The errors of the directory layer. Each is thrown as an exception and can
// be carried inside a ScrivelError, which shows it through debug(); those
// debug texts are therefore what a caller of the engine finally reads.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "scrivel/common/io_error.h"
#include "scrivel/common/version.h"
#include "scrivel/error/error.h"

namespace scrivel::directory {

using IoErrorPtr = std::shared_ptr<const common::IoError>;

// Shared shape: an exception whose what() is its display text (or its debug
// text when it has none) and a ScrivelError payload.
class DirectoryError : public std::exception, public error::ErrorCause {
 public:
  const char* what() const noexcept override { return display_.c_str(); }
  std::string display() const override { return display_; }
  std::string debug() const override { return debug_; }

 protected:
  void set_texts(std::string display, std::string debug) {
    display_ = std::move(display);
    debug_ = std::move(debug);
  }

 private:
  std::string display_;
  std::string debug_;
};

// A file written by an engine version this one cannot read.
class Incompatibility final : public DirectoryError {
 public:
  enum class Kind { CompressionMismatch, IndexMismatch };
  static Incompatibility compression_mismatch(std::string library_compression_format,
                                              std::string index_compression_format);
  static Incompatibility index_mismatch(common::Version library_version,
                                        common::Version index_version);

  Kind kind() const { return kind_; }
  const common::Version& index_version() const { return index_version_; }

 private:
  explicit Incompatibility(Kind kind) : kind_(kind) {}
  Kind kind_;
  common::Version library_version_;
  common::Version index_version_;
};

class OpenDirectoryError final : public DirectoryError {
 public:
  enum class Kind { DoesNotExist, NotADirectory, FailedToCreateTempDir, IoError };
  static OpenDirectoryError does_not_exist(const std::string& path);
  static OpenDirectoryError not_a_directory(const std::string& path);
  static OpenDirectoryError failed_to_create_temp_dir(common::IoError error);
  static OpenDirectoryError io_error(common::IoError error, const std::string& directory_path);
  Kind kind() const { return kind_; }

 private:
  explicit OpenDirectoryError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

class OpenReadError final : public DirectoryError {
 public:
  enum class Kind { FileDoesNotExist, IoError, IncompatibleIndex };
  static OpenReadError file_does_not_exist(const std::string& path);
  static OpenReadError io_error(common::IoError error, const std::string& filepath);
  static OpenReadError incompatible_index(Incompatibility incompatibility);
  Kind kind() const { return kind_; }
  // The I/O error of IoError; null otherwise.
  const IoErrorPtr& io() const { return io_; }
  // The incompatibility of IncompatibleIndex; null otherwise.
  const std::shared_ptr<const Incompatibility>& incompatibility() const { return incompatibility_; }

 private:
  explicit OpenReadError(Kind kind) : kind_(kind) {}
  Kind kind_;
  IoErrorPtr io_;
  std::shared_ptr<const Incompatibility> incompatibility_;
};

class OpenWriteError final : public DirectoryError {
 public:
  enum class Kind { FileAlreadyExists, IoError };
  static OpenWriteError file_already_exists(const std::string& path);
  static OpenWriteError io_error(common::IoError error, const std::string& filepath);
  Kind kind() const { return kind_; }
  const IoErrorPtr& io() const { return io_; }

 private:
  explicit OpenWriteError(Kind kind) : kind_(kind) {}
  Kind kind_;
  IoErrorPtr io_;
};

// Never shown to users: callers act on the kind. what() is the debug text.
class DeleteError final : public DirectoryError {
 public:
  enum class Kind { FileDoesNotExist, IoError };
  static DeleteError file_does_not_exist(const std::string& path);
  static DeleteError io_error(common::IoError error, const std::string& filepath);
  Kind kind() const { return kind_; }

 private:
  explicit DeleteError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

// what() is the debug text ("LockBusy").
class LockError final : public DirectoryError {
 public:
  enum class Kind { LockBusy, IoError };
  static LockError lock_busy();
  static LockError io_error(common::IoError error);
  Kind kind() const { return kind_; }

 private:
  explicit LockError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

// The matching ScrivelError variants, sharing the error.
error::ScrivelError to_scrivel_error(const OpenDirectoryError& e);
error::ScrivelError to_scrivel_error(const OpenReadError& e);
error::ScrivelError to_scrivel_error(const OpenWriteError& e);
error::ScrivelError to_scrivel_error(const Incompatibility& e);

}  // namespace scrivel::directory
