/*
 * Encodes each value onto the end of the caller's vector, with lengths and signed integers all
 * passing through put_varint.
 */
#include "src/types/compact/writer.h"

#include <cstring>

#include "src/base/endian.h"
#include "src/base/leb128.h"

namespace ruvonex::types::compact {

void Writer::put_varint(std::uint64_t v) { base::put_leb128(out_, v); }

void Writer::put_zigzag(std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  // Shifting the unsigned copy avoids signed overflow; flipping all bits for negatives maps -1 to
  // 1 and -2 to 3, keeping small magnitudes short.
  put_varint((u << 1) ^ (v < 0 ? ~std::uint64_t{0} : 0));
}

void Writer::put_f32(float v) { base::append_le(out_, v); }

void Writer::put_f64(double v) { base::append_le(out_, v); }

void Writer::put_bytes(std::span<const std::uint8_t> bytes) {
  put_count(bytes.size());
  out_->insert(out_->end(), bytes.begin(), bytes.end());
}

void Writer::put_string(std::string_view text) {
  put_count(text.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  out_->insert(out_->end(), p, p + text.size());
}

std::size_t varint_size(std::uint64_t v) { return base::leb128_size(v); }

}  // namespace ruvonex::types::compact
