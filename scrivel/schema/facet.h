// Facet: a hierarchical category path such as /electronics/phones/android.
//
// A facet is held in its encoded form: the path's segments joined by the byte
// 0, one separator between two consecutive segments (empty segments included)
// and none before the first; the root facet is the empty string. Terms and
// stored documents carry this form; the text form ("/a/b", with "\/" and "\\"
// escapes) is what users write and read.
#pragma once

#include <compare>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace scrivel::schema {

// A text that is not a facet path; carries the whole text.
class FacetParseError : public std::exception {
 public:
  explicit FacetParseError(std::string text);

  const std::string& text() const { return text_; }
  // "Failed to parse the facet string: '<text>'".
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  std::string text_;
  std::string display_;
};

class Facet {
 public:
  static constexpr char FACET_SEP_BYTE = '\0';

  // The root facet "/".
  Facet() = default;

  // Takes an encoded form as it is, without checking it (stored values).
  static Facet from_encoded(std::string encoded) { return Facet(std::move(encoded)); }

  // Parses the text form. Throws FacetParseError when the text is empty or
  // does not begin with "/". A backslash makes the next character literal and
  // is dropped (a trailing one just disappears); nothing else is checked, so a
  // U+0000 in the text acts as a separator.
  static Facet from_text(std::string_view text);

  const std::string& encoded_str() const { return encoded_; }
  bool is_root() const { return encoded_.empty(); }

  // The text form: "/" before every segment, "/" and "\" escaped with "\".
  std::string to_string() const;
  // "Facet(" + to_string() + ")".
  std::string debug() const;

  friend bool operator==(const Facet&, const Facet&) = default;
  friend std::strong_ordering operator<=>(const Facet&, const Facet&) = default;

 private:
  explicit Facet(std::string encoded) : encoded_(std::move(encoded)) {}

  std::string encoded_;  // segments separated by FACET_SEP_BYTE
};

}  // namespace scrivel::schema
