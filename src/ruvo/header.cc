/*
 * Translates the header, footer and manifest header between structs and little-endian bytes at
 * fixed offsets. Reading and writing must use the same offsets, as nothing else ties them
 * together. The footer's checksum is computed over its own encoded form, so create and verify both
 * go through to_bytes, while the manifest header's checksum covers the manifest bytes that follow
 * it.
 */
#include "src/ruvo/header.h"

#include "src/base/crc32.h"
#include "src/base/endian.h"
#include "src/ruvo/error.h"

namespace ruvonex::ruvo::header {

QuantizationCode quantization_from_byte(std::uint8_t value) {
  // The range test comes before the cast, so the result is one of the declared codes; 7, for
  // example, gives F32.
  return value < 5 ? static_cast<QuantizationCode>(value) : QuantizationCode::F32;
}

RuvoHeader RuvoHeader::from_bytes(std::span<const std::uint8_t> bytes) {
  // The size is tested first, so the four magic bytes are not read from a shorter span; that case
  // reports the same error.
  if (bytes.size() < HEADER_SIZE || bytes[0] != 'R' || bytes[1] != 'U' || bytes[2] != 'V' ||
      bytes[3] != 'O') {
    throw RuvoError(ErrorKind::InvalidData, "Invalid magic bytes");
  }
  const std::uint8_t* p = bytes.data();
  RuvoHeader h;
  h.version_major = base::load_le<std::uint16_t>(p + 4);
  h.version_minor = base::load_le<std::uint16_t>(p + 6);
  h.dimensions = base::load_le<std::uint32_t>(p + 8);
  h.count = base::load_le<std::uint64_t>(p + 12);
  h.quantization = quantization_from_byte(p[20]);
  h.metric = types::metric_from_byte(p[21]);
  h.hnsw_m = base::load_le<std::uint32_t>(p + 24);
  h.hnsw_ef_construction = base::load_le<std::uint32_t>(p + 28);
  h.hnsw_ef_search = base::load_le<std::uint32_t>(p + 32);
  h.entry_point = base::load_le<std::uint64_t>(p + 40);
  return h;
}

std::array<std::uint8_t, HEADER_SIZE> RuvoHeader::to_bytes() const {
  // Zero-filled because bytes 22, 23, 36 to 39 and 48 onward are not set below. from_bytes doesn't
  // keep them, so they become zero when a header is read and written back.
  std::array<std::uint8_t, HEADER_SIZE> b{};
  std::uint8_t* p = b.data();
  p[0] = 'R';
  p[1] = 'U';
  p[2] = 'V';
  p[3] = 'O';
  base::store_le(p + 4, version_major);
  base::store_le(p + 6, version_minor);
  base::store_le(p + 8, dimensions);
  base::store_le(p + 12, count);
  p[20] = static_cast<std::uint8_t>(quantization);
  p[21] = types::metric_to_byte(metric);
  base::store_le(p + 24, hnsw_m);
  base::store_le(p + 28, hnsw_ef_construction);
  base::store_le(p + 32, hnsw_ef_search);
  base::store_le(p + 40, entry_point);
  return b;
}

RuvoFooter RuvoFooter::create(std::uint64_t manifest_offset, std::uint64_t total_len) {
  RuvoFooter f;
  f.manifest_offset = manifest_offset;
  f.total_len = total_len;
  // crc is still 0 in this encoding, which does no harm: it occupies bytes 60 to 63, outside the
  // hashed part.
  const auto bytes = f.to_bytes();
  f.crc = base::crc32(std::span(bytes).first(60));
  return f;
}

RuvoFooter RuvoFooter::from_bytes(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  RuvoFooter f;
  f.magic = base::load_le<std::uint32_t>(p);
  f.version = base::load_le<std::uint32_t>(p + 4);
  f.manifest_offset = base::load_le<std::uint64_t>(p + 8);
  f.total_len = base::load_le<std::uint64_t>(p + 16);
  // The reserved bytes are kept because verify encodes the footer again; dropping nonzero ones
  // would change the checksum.
  std::memcpy(f.reserved_.data(), p + 24, f.reserved_.size());
  f.reserved2_ = base::load_le<std::uint32_t>(p + 56);
  f.crc = base::load_le<std::uint32_t>(p + 60);
  return f;
}

std::array<std::uint8_t, FOOTER_SIZE> RuvoFooter::to_bytes() const {
  std::array<std::uint8_t, FOOTER_SIZE> b{};
  std::uint8_t* p = b.data();
  base::store_le(p, magic);
  base::store_le(p + 4, version);
  base::store_le(p + 8, manifest_offset);
  base::store_le(p + 16, total_len);
  std::memcpy(p + 24, reserved_.data(), reserved_.size());
  base::store_le(p + 56, reserved2_);
  base::store_le(p + 60, crc);
  return b;
}

bool RuvoFooter::verify() const {
  const auto bytes = to_bytes();
  return magic == FOOTER_MAGIC && crc == base::crc32(std::span(bytes).first(60));
}

ManifestHeader ManifestHeader::create(std::span<const std::uint8_t> manifest) {
  // The cast would cut off the upper bits of a size of 2^32 or more, so the caller has to check it
  // first.
  return ManifestHeader{static_cast<std::uint32_t>(manifest.size()), base::crc32(manifest)};
}

bool ManifestHeader::verify(std::span<const std::uint8_t> data) const {
  // The length is compared first, so data of the wrong size is refused without computing a
  // checksum.
  return data.size() == length && base::crc32(data) == crc;
}

std::array<std::uint8_t, MANIFEST_HEADER_SIZE> ManifestHeader::to_bytes() const {
  std::array<std::uint8_t, MANIFEST_HEADER_SIZE> b{};
  base::store_le(b.data(), length);
  base::store_le(b.data() + 4, crc);
  return b;
}

}  // namespace ruvonex::ruvo::header
