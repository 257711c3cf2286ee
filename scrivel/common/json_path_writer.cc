/*
 * Grows and shrinks a JSON path, saving its length before each push so that pop can cut back.
 */
#include "scrivel/common/json_path_writer.h"

namespace scrivel::common {

void JsonPathWriter::push(std::string_view segment) {
  // Saved before the separator is added, so pop removes both.
  indices_.push_back(path_.size());
  if (indices_.size() > 1) path_.push_back(SEGMENT_SEPARATOR);
  const std::size_t appended_at = path_.size();
  path_.append(segment);
  if (expand_dots_) {
    for (std::size_t i = appended_at; i < path_.size(); ++i) {
      if (path_[i] == '.') path_[i] = SEGMENT_SEPARATOR;
    }
  }
}

void JsonPathWriter::pop() {
  if (indices_.empty()) return;
  path_.resize(indices_.back());
  indices_.pop_back();
}

}  // namespace scrivel::common
