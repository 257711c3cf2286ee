// SegmentId: the 128-bit identifier of a segment, a random version-4 UUID.
// Text forms: file form (32 lowercase hex digits, in every segment file
// name), short form (its first 8), JSON form (hyphenated 8-4-4-4-12).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scrivel::index {

class SegmentId {
 public:
  constexpr SegmentId() = default;
  explicit constexpr SegmentId(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}
  static SegmentId generate_random();
  // 32 hex digits of either case, the hyphenated form, that form in braces
  // or after "urn:uuid:"; nothing for any other text.
  static std::optional<SegmentId> parse(std::string_view text);

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  std::string uuid_string() const;
  std::string short_uuid_string() const { return uuid_string().substr(0, 8); }
  std::string hyphenated() const;
  // Seg("1a2b3c4d")
  std::string debug() const { return "Seg(\"" + short_uuid_string() + "\")"; }

  friend auto operator<=>(const SegmentId&, const SegmentId&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace scrivel::index
