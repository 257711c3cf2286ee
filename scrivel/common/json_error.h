// JSON reader failures as the engine's I/O errors: a premature end of input
// becomes UnexpectedEof, every other syntax or data error InvalidData, and the
// reader's text is kept.
#pragma once

#include <nlohmann/json.hpp>

#include "scrivel/common/io_error.h"

namespace scrivel::common {

IoError io_error_from_json(const nlohmann::json::exception& error);

}  // namespace scrivel::common
