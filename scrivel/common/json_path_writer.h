// Builds the byte path of a field inside a JSON object: segments joined by
// 0x01, ended by 0x00 (set_end). With expand_dots, a key "a.b" is the two
// segments a and b.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace scrivel::common {

class JsonPathWriter {
 public:
  static constexpr char SEGMENT_SEPARATOR = '\x01';
  static constexpr char END_OF_PATH = '\x00';

  JsonPathWriter() = default;
  static JsonPathWriter with_expand_dots(bool expand_dots) {
    JsonPathWriter w;
    w.expand_dots_ = expand_dots;
    return w;
  }
  void set_expand_dots(bool expand_dots) { expand_dots_ = expand_dots; }

  void push(std::string_view segment);
  // Removes the last pushed segment with its separator; nothing when empty.
  void pop();
  void set_end() { path_.push_back(END_OF_PATH); }
  void clear() {
    path_.clear();
    indices_.clear();
  }
  const std::string& as_str() const { return path_; }
  explicit operator std::string() const { return path_; }

 private:
  std::string path_;                  // the path built so far
  std::vector<std::size_t> indices_;  // length of path_ before each pushed segment and its separator
  bool expand_dots_ = false;
};

}  // namespace scrivel::common
