// The type codes of columns, the file format version, and the column key
// under which the column directory files a (name, type) pair.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace scrivel::columnar {

// Stored as one byte at the end of every column key.
enum class ColumnType : std::uint8_t {
  I64 = 0,
  U64 = 1,
  F64 = 2,
  Bytes = 3,
  Str = 4,
  Bool = 5,
  IpAddr = 6,
  DateTime = 7,
};

inline constexpr std::uint8_t to_code(ColumnType type) { return static_cast<std::uint8_t>(type); }
// None for codes of 8 and above.
std::optional<ColumnType> column_type_from_code(std::uint8_t code);
// "I64", "U64", ...
std::string_view column_type_name(ColumnType type);

// The three numerical types share the first three codes of ColumnType.
enum class NumericalType : std::uint8_t { I64 = 0, U64 = 1, F64 = 2 };
inline constexpr ColumnType to_column_type(NumericalType type) { return static_cast<ColumnType>(type); }
std::string_view numerical_type_name(NumericalType type);

// The columnar file format version. Writers write V2; V1 differs only in the
// layout of multivalued column indexes.
enum class Version : std::uint32_t { V1 = 1, V2 = 2 };
inline constexpr Version CURRENT_VERSION = Version::V2;

inline constexpr std::uint8_t MAGIC_BYTES[4] = {0x02, 0x71, 0x77, 0x42};
inline constexpr std::size_t FOOTER_LEN = 20;  // S (u64), num_docs (u32), version (u32), magic

// Byte-wise order of column names, a prefix first.
inline bool bytes_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

// name bytes, 0x00, type code
void prepare_key(std::span<const std::uint8_t> name, ColumnType type, std::vector<std::uint8_t>* key);

}  // namespace scrivel::columnar
