#include "src/ruvo/header.h"

#include "src/ruvo/crc32.h"
#include "src/ruvo/endian.h"
#include "src/ruvo/error.h"

namespace ruvonex::ruvo::header {

QuantizationCode quantization_from_byte(std::uint8_t value) {
  return value < 5 ? static_cast<QuantizationCode>(value) : QuantizationCode::F32;
}

RuvoHeader RuvoHeader::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < HEADER_SIZE || bytes[0] != 'R' || bytes[1] != 'U' || bytes[2] != 'V' ||
      bytes[3] != 'O') {
    throw RuvoError(ErrorKind::InvalidData, "Invalid magic bytes");
  }
  const std::uint8_t* p = bytes.data();
  RuvoHeader h;
  h.version_major = load_le<std::uint16_t>(p + 4);
  h.version_minor = load_le<std::uint16_t>(p + 6);
  h.dimensions = load_le<std::uint32_t>(p + 8);
  h.count = load_le<std::uint64_t>(p + 12);
  h.quantization = quantization_from_byte(p[20]);
  h.metric = types::metric_from_byte(p[21]);
  h.hnsw_m = load_le<std::uint32_t>(p + 24);
  h.hnsw_ef_construction = load_le<std::uint32_t>(p + 28);
  h.hnsw_ef_search = load_le<std::uint32_t>(p + 32);
  h.entry_point = load_le<std::uint64_t>(p + 40);
  return h;
}

std::array<std::uint8_t, HEADER_SIZE> RuvoHeader::to_bytes() const {
  std::array<std::uint8_t, HEADER_SIZE> b{};
  std::uint8_t* p = b.data();
  p[0] = 'R';
  p[1] = 'U';
  p[2] = 'V';
  p[3] = 'O';
  store_le(p + 4, version_major);
  store_le(p + 6, version_minor);
  store_le(p + 8, dimensions);
  store_le(p + 12, count);
  p[20] = static_cast<std::uint8_t>(quantization);
  p[21] = types::metric_to_byte(metric);
  store_le(p + 24, hnsw_m);
  store_le(p + 28, hnsw_ef_construction);
  store_le(p + 32, hnsw_ef_search);
  store_le(p + 40, entry_point);
  return b;
}

RuvoFooter RuvoFooter::create(std::uint64_t manifest_offset, std::uint64_t total_len) {
  RuvoFooter f;
  f.manifest_offset = manifest_offset;
  f.total_len = total_len;
  const auto bytes = f.to_bytes();
  f.crc = crc32(std::span(bytes).first(60));
  return f;
}

RuvoFooter RuvoFooter::from_bytes(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  RuvoFooter f;
  f.magic = load_le<std::uint32_t>(p);
  f.version = load_le<std::uint32_t>(p + 4);
  f.manifest_offset = load_le<std::uint64_t>(p + 8);
  f.total_len = load_le<std::uint64_t>(p + 16);
  std::memcpy(f.reserved_.data(), p + 24, f.reserved_.size());
  f.reserved2_ = load_le<std::uint32_t>(p + 56);
  f.crc = load_le<std::uint32_t>(p + 60);
  return f;
}

std::array<std::uint8_t, FOOTER_SIZE> RuvoFooter::to_bytes() const {
  std::array<std::uint8_t, FOOTER_SIZE> b{};
  std::uint8_t* p = b.data();
  store_le(p, magic);
  store_le(p + 4, version);
  store_le(p + 8, manifest_offset);
  store_le(p + 16, total_len);
  std::memcpy(p + 24, reserved_.data(), reserved_.size());
  store_le(p + 56, reserved2_);
  store_le(p + 60, crc);
  return b;
}

bool RuvoFooter::verify() const {
  const auto bytes = to_bytes();
  return magic == FOOTER_MAGIC && crc == crc32(std::span(bytes).first(60));
}

ManifestHeader ManifestHeader::create(std::span<const std::uint8_t> manifest) {
  return ManifestHeader{static_cast<std::uint32_t>(manifest.size()), crc32(manifest)};
}

bool ManifestHeader::verify(std::span<const std::uint8_t> data) const {
  return data.size() == length && crc32(data) == crc;
}

std::array<std::uint8_t, MANIFEST_HEADER_SIZE> ManifestHeader::to_bytes() const {
  std::array<std::uint8_t, MANIFEST_HEADER_SIZE> b{};
  store_le(b.data(), length);
  store_le(b.data() + 4, crc);
  return b;
}

}  // namespace ruvonex::ruvo::header
