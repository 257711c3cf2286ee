// Field: a field's 0-based position in its schema. Every layer of the engine
// names fields by it; the schema maps it to the field's name and type.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace scrivel::schema {

class Field {
 public:
  constexpr Field() = default;
  constexpr explicit Field(std::uint32_t number) : number_(number) {}

  constexpr std::uint32_t field_id() const { return number_; }

  friend constexpr auto operator<=>(Field, Field) = default;

  // "Field(3)".
  std::string debug() const { return "Field(" + std::to_string(number_) + ")"; }

 private:
  std::uint32_t number_ = 0;
};

}  // namespace scrivel::schema

template <>
struct std::hash<scrivel::schema::Field> {
  std::size_t operator()(scrivel::schema::Field field) const noexcept {
    return std::hash<std::uint32_t>()(field.field_id());
  }
};
