// The FST error: what the builder and the reader report. Errors of the byte
// sink a builder writes to are not wrapped: they leave the builder as the
// sink threw them (scrivel::common::IoError for the engine's writers).
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace scrivel::fst {

enum class ErrorKind {
  Version,       // the bytes carry an FST version this reader does not know
  Format,        // the bytes are not an FST, or are damaged
  DuplicateKey,  // a key inserted twice in a row
  OutOfOrder,    // a key smaller than the one inserted before it
  WrongType,
  FromUtf8,
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  static Error version(std::uint64_t expected, std::uint64_t got);
  static Error format();
  static Error duplicate_key(std::span<const std::uint8_t> got);
  static Error out_of_order(std::span<const std::uint8_t> previous,
                            std::span<const std::uint8_t> got);
  static Error wrong_type(std::uint64_t expected, std::uint64_t got);

  ErrorKind kind() const { return kind_; }

  // "Fst(" + the display text + ")": the form the term dictionary quotes
  // when its FST does not open.
  std::string debug() const;

 private:
  ErrorKind kind_;
};

// A key for a message: the key itself when it is valid UTF-8, else its byte
// values in decimal, e.g. "[255, 0]".
std::string format_bytes(std::span<const std::uint8_t> bytes);

}  // namespace scrivel::fst
