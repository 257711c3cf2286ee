// The fixed-size blocks of the main database file: the 4096-byte header at
// offset 0, the 8-byte block header in front of the manifest and the 64-byte
// footer at the end of the file. docs/storage_format.md has the byte tables.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "src/types/hnsw_params.h"
#include "src/types/metric.h"

namespace ruvonex::ruvo::header {

inline constexpr std::size_t HEADER_SIZE = 4096;
inline constexpr std::size_t FOOTER_SIZE = 64;
inline constexpr std::size_t MANIFEST_HEADER_SIZE = 8;
inline constexpr std::uint32_t FOOTER_MAGIC = 0x0FA7C0D3;

enum class QuantizationCode : std::uint8_t { F32 = 0, Sq8 = 1, RaBitQ = 2, RaBitQ4 = 3, Pq = 4 };

// A byte below 5 names its code; any other byte reads as F32.
QuantizationCode quantization_from_byte(std::uint8_t value);

struct RuvoHeader {
  std::uint16_t version_major = 1;
  std::uint16_t version_minor = 0;
  std::uint32_t dimensions = 0;
  std::uint64_t count = 0;        // live records
  std::uint64_t entry_point = 0;  // carried unchanged
  QuantizationCode quantization = QuantizationCode::F32;
  types::Metric metric = types::Metric::L2;
  std::uint32_t hnsw_m = static_cast<std::uint32_t>(types::HNSWParams{}.m);
  std::uint32_t hnsw_ef_construction =
      static_cast<std::uint32_t>(types::HNSWParams{}.ef_construction);
  std::uint32_t hnsw_ef_search = static_cast<std::uint32_t>(types::DEFAULT_EF_SEARCH);

  // Checks only the magic ("Invalid magic bytes"); the versions are not
  // examined, and out-of-range quantization and metric bytes read as F32 and L2.
  // bytes must hold at least HEADER_SIZE bytes.
  static RuvoHeader from_bytes(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, HEADER_SIZE> to_bytes() const;
};

struct RuvoFooter {
  std::uint32_t magic = FOOTER_MAGIC;
  std::uint32_t version = 1;
  std::uint64_t manifest_offset = 0;
  std::uint64_t total_len = 0;  // offset at which the footer starts
  std::uint32_t crc = 0;        // CRC-32 of the first 60 encoded bytes

  static RuvoFooter create(std::uint64_t manifest_offset, std::uint64_t total_len);
  // bytes must hold FOOTER_SIZE bytes. Reserved bytes are not examined, but
  // they are covered by the CRC.
  static RuvoFooter from_bytes(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, FOOTER_SIZE> to_bytes() const;
  // True when the magic is right and crc matches the encoded bytes 0..59.
  // version and total_len are not examined.
  bool verify() const;

 private:
  std::array<std::uint8_t, 32> reserved_{};
  std::uint32_t reserved2_ = 0;
};

struct ManifestHeader {
  std::uint32_t length = 0;  // encoded manifest bytes that follow
  std::uint32_t crc = 0;     // CRC-32 of exactly those bytes

  // The header of an encoded manifest shorter than 2^32 bytes.
  static ManifestHeader create(std::span<const std::uint8_t> manifest);
  bool verify(std::span<const std::uint8_t> data) const;
  std::array<std::uint8_t, MANIFEST_HEADER_SIZE> to_bytes() const;
};

}  // namespace ruvonex::ruvo::header
