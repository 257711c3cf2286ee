// The compact codec's readers refuse strings that are not strict UTF-8.
#pragma once

#include "src/base/utf8.h"

namespace ruvonex::types::compact {

using base::is_valid_utf8;

}  // namespace ruvonex::types::compact
