// Debug notation shared by the engine's error and value types: quoted strings
// with escapes, optional values as None / Some(...).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace scrivel::common {

// The text in double quotes; quotes, backslashes and control characters are
// escaped (\" \\ \n \r \t \0 \u{1b}); other UTF-8 passes unchanged.
std::string debug_quoted(std::string_view text);

// "None", or "Some(" + debug_quoted(text) + ")".
std::string debug_option(const std::optional<std::string>& text);

// The shortest text that reads back as the same double, with ".0" added to
// a whole number ("0.75", "1.0", "1e20", "inf", "NaN").
std::string debug_f64(double value);
std::string debug_f32(float value);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

}  // namespace scrivel::common
