// The name of a registered analyzer, as the schema records it for a field.
#pragma once

#include <string>
#include <utility>

namespace scrivel::schema {

class TokenizerName {
 public:
  TokenizerName(std::string name) : name_(std::move(name)) {}
  TokenizerName(const char* name) : name_(name) {}

  const std::string& name() const { return name_; }

  friend bool operator==(const TokenizerName&, const TokenizerName&) = default;

 private:
  std::string name_;
};

}  // namespace scrivel::schema
