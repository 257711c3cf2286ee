// Writer adaptors: a byte-counting writer, the must-be-finished writer
// interface of index files, and its buffered form.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "scrivel/common/io.h"

namespace scrivel::common {

// Counts what passes through to the wrapped sink (a vector, any ByteSink or
// another CountingWriter; each level counts its own bytes).
template <typename W>
class CountingWriter {
 public:
  explicit CountingWriter(W inner) : inner_(std::move(inner)) {}
  static CountingWriter wrap(W inner) { return CountingWriter(std::move(inner)); }

  // Forwards once; counts what the inner writer accepted.
  std::size_t write(Bytes bytes) {
    std::size_t n;
    if constexpr (requires { sink_ref(inner_).write(bytes); }) {
      n = sink_ref(inner_).write(bytes);
    } else {
      write_all_to(inner_, bytes);
      n = bytes.size();
    }
    written_bytes_ += n;
    return n;
  }
  // Counts nothing when the inner writer throws.
  void write_all(Bytes bytes) {
    write_all_to(inner_, bytes);
    written_bytes_ += bytes.size();
  }
  std::size_t write_vectored(std::span<const Bytes> pieces) {
    for (const Bytes piece : pieces) {
      if (!piece.empty()) return write(piece);
    }
    return 0;
  }
  bool is_write_vectored() const { return false; }
  void flush() {
    if constexpr (requires { sink_ref(inner_).flush(); }) sink_ref(inner_).flush();
  }

  std::uint64_t written_bytes() const { return written_bytes_; }
  W& inner() { return inner_; }
  W finish() && { return std::move(inner_); }

 private:
  W inner_;
  std::uint64_t written_bytes_ = 0;  // bytes accepted so far
};

class TerminatingWrite;

// Proof that terminate() is the caller: only TerminatingWrite can make one.
class AntiCallToken {
 private:
  AntiCallToken() = default;
  friend class TerminatingWrite;
};

// A byte sink that must be finished explicitly (file writers, footers).
class TerminatingWrite : public Write {
 public:
  // Finishes the writer; it must not be used afterwards.
  void terminate() { terminate_ref(AntiCallToken()); }
  virtual void terminate_ref(AntiCallToken token) = 0;
};

// Buffers writes to the TerminatingWrite it owns in BUFFER_SIZE-byte chunks.
class TerminatingBufWriter final : public TerminatingWrite {
 public:
  static constexpr std::size_t BUFFER_SIZE = 8192;

  explicit TerminatingBufWriter(std::unique_ptr<TerminatingWrite> inner);

  std::size_t write(Bytes bytes) override;
  void write_all(Bytes bytes) override;
  void flush() override;
  // Writes out the buffer, flushes the inner writer and terminates it; the
  // first error stops the sequence. The inner writer is released in every case.
  void terminate_ref(AntiCallToken token) override;
  // The unbuffered writer, for a caller that puts another writer in between;
  // only while nothing is buffered (a broken invariant otherwise).
  std::unique_ptr<TerminatingWrite> into_inner() &&;

 private:
  void flush_buffer();

  std::unique_ptr<TerminatingWrite> inner_;  // null once terminated
  std::vector<std::uint8_t> buffer_;         // at most BUFFER_SIZE bytes
};

}  // namespace scrivel::common
