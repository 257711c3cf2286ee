// The tree that tells how a score was computed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "scrivel/docset/docset.h"
#include "scrivel/error/error.h"

namespace scrivel::query {

class Explanation {
 public:
  Explanation(std::string description, float value) : value_(value), description_(std::move(description)) {}
  static Explanation new_with_string(std::string description, float value) {
    return Explanation(std::move(description), value);
  }

  void add_detail(Explanation child);
  void add_const(std::string name, float value) { add_detail(Explanation(std::move(name), value)); }
  void add_context(std::string text);

  float value() const { return value_; }
  const std::string& description() const { return description_; }
  // Absent until the first child or string is added.
  const std::optional<std::vector<Explanation>>& details() const { return details_; }
  const std::optional<std::vector<std::string>>& context() const { return context_; }

 private:
  float value_;
  std::string description_;
  std::optional<std::vector<Explanation>> details_;
  std::optional<std::vector<std::string>> context_;
};

// InvalidArgument "Document #(<doc>) does not match".
error::ScrivelError does_not_match(docset::DocId doc);

}  // namespace scrivel::query
