#include "scrivel/sstable/vint.h"

#include "scrivel/common/io_error.h"
#include "src/base/leb128.h"

namespace scrivel::sstable::vint {

static_assert(MAX_LEN == ruvonex::base::LEB128_MAX_BYTES);

std::size_t serialize(std::uint64_t value, std::uint8_t* buffer) { return ruvonex::base::write_leb128(value, buffer); }

void serialize_into_vec(std::uint64_t value, std::vector<std::uint8_t>* out) { ruvonex::base::put_leb128(out, value); }

std::pair<std::size_t, std::uint64_t> deserialize_read(std::span<const std::uint8_t> bytes) {
  // No bound on the length: a run without end is read to the end of bytes.
  const auto r = ruvonex::base::read_leb128(bytes, bytes.size() + 1, 0x80);
  return {r.length, r.value};
}

std::uint64_t read_complete_slow(std::span<const std::uint8_t> bytes, std::size_t* pos) {
  // Any final byte is taken at the tenth; its bits past the 64th are dropped.
  const auto r = ruvonex::base::read_leb128(bytes.subspan(*pos), MAX_LEN, 0x80);
  if (r.fault != ruvonex::base::Leb128Fault::none) {
    throw common::IoError(common::IoErrorKind::InvalidData, "truncated LEB128 value in SSTable");
  }
  *pos += r.length;
  return r.value;
}

}  // namespace scrivel::sstable::vint
