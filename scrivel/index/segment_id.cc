/*
 * Creates, parses and prints segment ids. Parsing picks the form by length alone, strips any
 * wrapper and passes hyphenated text through a dash check to parse_plain, the one place that turns
 * digits into bytes. The first two digits become byte 0, and printing walks the bytes in the same
 * order, so the two are inverses apart from letter case.
 */
#include "scrivel/index/segment_id.h"

#include <random>

namespace scrivel::index {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// Gives -1 for anything but a hex digit, which parse_plain takes as a refusal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<SegmentId> parse_plain(std::string_view digits) {
  if (digits.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The digits "a7" give 10 << 4 | 7, which is 0xa7.
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return SegmentId(bytes);
}

std::optional<SegmentId> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Refuses a dash in a digit's place as well as a missing dash, so exactly 32 characters are
    // left for parse_plain.
    if (dash_place != (text[i] == '-')) return std::nullopt;
    if (!dash_place) digits.push_back(text[i]);
  }
  return parse_plain(digits);
}

}  // namespace

SegmentId SegmentId::generate_random() {
  // Each thread seeds its own generator on first use, so concurrent calls need no lock.
  thread_local std::mt19937_64 rng(std::random_device{}());
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; i += 8) {
    const std::uint64_t word = rng();
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  // Six bits are fixed here and below, which leaves 122 random ones.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC variant
  return SegmentId(bytes);
}

std::optional<SegmentId> SegmentId::parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_plain(text);
    case 36:
      return parse_hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_hyphenated(text.substr(1, 36));
    case 45:
      // The prefix is matched in lowercase only; its 9 characters and the 36 after it make 45.
      if (text.substr(0, 9) != "urn:uuid:") return std::nullopt;
      return parse_hyphenated(text.substr(9));
    default:
      return std::nullopt;
  }
}

std::string SegmentId::uuid_string() const {
  std::string out;
  for (const std::uint8_t b : bytes_) {
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0x0F]);
  }
  return out;
}

std::string SegmentId::hyphenated() const {
  const std::string plain = uuid_string();
  return plain.substr(0, 8) + "-" + plain.substr(8, 4) + "-" + plain.substr(12, 4) + "-" +
         plain.substr(16, 4) + "-" + plain.substr(20);
}

}  // namespace scrivel::index
