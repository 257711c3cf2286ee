// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above
// U+10FFFF), as every decoder of stored strings requires.
#pragma once

#include <string_view>

namespace ruvonex::types::compact {

bool is_valid_utf8(std::string_view bytes);

}  // namespace ruvonex::types::compact
