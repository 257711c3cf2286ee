/*
 * Implements views made of an owner pointer, a start address and a length. Slicing and splitting
 * copy the owner pointer and adjust the other two, never the bytes, while front reads shrink the
 * view in place. A range outside the view panics; a front read that needs more bytes than remain
 * throws an end-of-file IoError instead.
 */
#include "scrivel/common/shared_bytes.h"

#include "scrivel/common/panic.h"
#include "src/base/endian.h"

namespace scrivel::common {
namespace {

[[noreturn]] void out_of_bounds(std::uint64_t from, std::uint64_t to, std::size_t len) {
  panic("range " + std::to_string(from) + ".." + std::to_string(to) + " out of bounds for a buffer of " +
        std::to_string(len) + " bytes");
}

}  // namespace

// Reads on the calling thread, so the future is ready on return. An exception from read_bytes is
// stored in it and surfaces at get().
std::future<SharedBytes> FileHandle::read_bytes_async(ByteRange range) const {
  std::promise<SharedBytes> promise;
  try {
    promise.set_value(read_bytes(range));
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
  return promise.get_future();
}

SharedBytes SharedBytes::from_vec(std::vector<std::uint8_t> bytes) {
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  // The address is taken after the vector has reached its shared home and before owned is moved
  // away; it stays valid because the shared vector is const and never reallocates.
  const std::uint8_t* data = owned->data();
  const std::size_t len = owned->size();
  return SharedBytes(std::move(owned), data, len);
}

SharedBytes SharedBytes::from_static(Bytes bytes) { return SharedBytes(nullptr, bytes.data(), bytes.size()); }

SharedBytes SharedBytes::from_owner(std::shared_ptr<const void> owner, Bytes bytes) {
  return SharedBytes(std::move(owner), bytes.data(), bytes.size());
}

SharedBytes SharedBytes::slice(std::uint64_t from, std::uint64_t to) const {
  // Rejecting from > to keeps to - from from wrapping. from == to is allowed, even at len_, and
  // gives an empty view.
  if (from > to || to > len_) out_of_bounds(from, to, len_);
  return SharedBytes(owner_, data_ + from, static_cast<std::size_t>(to - from));
}

std::pair<SharedBytes, SharedBytes> SharedBytes::split(std::uint64_t at) const {
  return {slice(0, at), slice(at, len_)};
}

std::pair<SharedBytes, SharedBytes> SharedBytes::rsplit(std::uint64_t n) const {
  // Checked before the subtraction, which would wrap. With 10 bytes and n = 3 the split is at 7.
  if (n > len_) panic("rsplit of " + std::to_string(n) + " bytes from a buffer of " + std::to_string(len_));
  return split(len_ - n);
}

void SharedBytes::advance(std::uint64_t n) {
  // In place: a slice would copy the owner's reference count for nothing.
  if (n > len_) out_of_bounds(n, len_, len_);
  data_ += n;
  len_ -= static_cast<std::size_t>(n);
}

std::uint8_t SharedBytes::read_u8() {
  if (len_ < 1) throw unexpected_eof();
  const std::uint8_t v = data_[0];
  advance(1);
  return v;
}

std::uint32_t SharedBytes::read_u32() {
  if (len_ < 4) throw unexpected_eof();
  const auto v = ruvonex::base::load_le<std::uint32_t>(data_);
  advance(4);
  return v;
}

SharedBytes SharedBytes::read_bytes_front(std::uint64_t n) {
  if (n > len_) throw unexpected_eof();
  // Taken before advance moves the start; afterwards front would begin n bytes too late.
  SharedBytes front = slice(0, n);
  advance(n);
  return front;
}

std::size_t SharedBytes::read(std::span<std::uint8_t> dst) {
  Bytes view = as_slice();
  // view is a separate cursor, so this object moves only by the count really copied, which may be
  // less than dst.size().
  const std::size_t n = read_some_from(view, dst);
  advance(n);
  return n;
}

std::string SharedBytes::debug() const { return "SharedBytes(len=" + std::to_string(len_) + ")"; }

}  // namespace scrivel::common
