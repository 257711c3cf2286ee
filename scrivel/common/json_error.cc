/*
 * Sorts a JSON library exception into one of two error kinds.
 */
#include "scrivel/common/json_error.h"

#include <string_view>

namespace scrivel::common {

IoError io_error_from_json(const nlohmann::json::exception& error) {
  const std::string_view text = error.what();
  // Only the wording marks a parse error as early end, so changed wording would give InvalidData.
  const bool premature_end = dynamic_cast<const nlohmann::json::parse_error*>(&error) != nullptr &&
                             text.find("unexpected end of input") != std::string_view::npos;
  return IoError(premature_end ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData, std::string(text));
}

}  // namespace scrivel::common
