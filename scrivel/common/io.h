// Byte sinks and sources for the engine's codecs.
//
// Codecs are templates over the sink or source so that the per-value hot
// paths (postings, stored documents) make no virtual call:
//  - a sink is a std::vector<std::uint8_t> (appended to) or any object with
//    write_all(std::span<const std::uint8_t>);
//  - a source is a std::span<const std::uint8_t> taken by reference (the
//    codec advances it past what it read) or any object with
//    std::size_t read(std::span<std::uint8_t>) returning 0 at the end.
// A pointer to a sink is a sink too (the pointee must outlive its use).
// `Write` is the dynamic interface for the places that hold a writer behind a
// pointer (file writers, footers, composite parts).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "scrivel/common/io_error.h"

namespace scrivel::common {

using Bytes = std::span<const std::uint8_t>;

class Write {
 public:
  virtual ~Write() = default;

  // Writes some prefix of `bytes` and returns its length (0 only for empty input
  // or a sink that can take no more).
  virtual std::size_t write(Bytes bytes) = 0;
  virtual void flush() = 0;

  // Writes the first non-empty piece, as write() does.
  virtual std::size_t write_vectored(std::span<const Bytes> pieces);
  virtual bool is_write_vectored() const { return false; }

  // Writes everything or throws; a write that accepts nothing fails with
  // WriteZero "failed to write whole buffer".
  virtual void write_all(Bytes bytes);
  void write_all_vectored(std::span<const Bytes> pieces);
};

// Appends to a byte vector it does not own; the vector must outlive it.
class VecWriter final : public Write {
 public:
  explicit VecWriter(std::vector<std::uint8_t>* out) : out_(out) {}
  std::size_t write(Bytes bytes) override {
    out_->insert(out_->end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  void write_all(Bytes bytes) override { write(bytes); }
  void flush() override {}

 private:
  std::vector<std::uint8_t>* out_;
};

template <typename W>
concept ByteSink = requires(W& w, Bytes b) { w.write_all(b); };

template <typename R>
concept ByteSource = requires(R& r, std::span<std::uint8_t> b) {
  { r.read(b) } -> std::convertible_to<std::size_t>;
};

inline void write_all_to(std::vector<std::uint8_t>& out, Bytes bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
template <ByteSink W>
inline void write_all_to(W& out, Bytes bytes) {
  out.write_all(bytes);
}
template <typename W>
inline void write_all_to(W* out, Bytes bytes) {
  write_all_to(*out, bytes);
}

// The sink itself, through a pointer or not.
template <typename W>
inline auto& sink_ref(W& w) {
  if constexpr (std::is_pointer_v<W>) {
    return *w;
  } else {
    return w;
  }
}

// Reads at most dst.size() bytes; returns how many (0 at the end).
inline std::size_t read_some_from(Bytes& src, std::span<std::uint8_t> dst) {
  const std::size_t n = dst.size() < src.size() ? dst.size() : src.size();
  if (n != 0) std::memcpy(dst.data(), src.data(), n);
  src = src.subspan(n);
  return n;
}
template <ByteSource R>
inline std::size_t read_some_from(R& src, std::span<std::uint8_t> dst) {
  return src.read(dst);
}

// Fills `dst` completely or throws UnexpectedEof "failed to fill whole buffer"
// (a span source is then left empty).
template <typename R>
inline void read_exact_from(R& src, std::span<std::uint8_t> dst) {
  while (!dst.empty()) {
    const std::size_t n = read_some_from(src, dst);
    if (n == 0) throw unexpected_eof();
    dst = dst.subspan(n);
  }
}

// Counts the bytes written to it and drops them.
struct Counter {
  std::uint64_t count = 0;
  void write_all(Bytes bytes) { count += bytes.size(); }
};

}  // namespace scrivel::common
