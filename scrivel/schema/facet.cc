/*
 * Converts facet paths between their text form and the encoded form. Parsing drops the escapes and
 * writing puts them back, so parsing the written text gives an equal facet.
 */
#include "scrivel/schema/facet.h"

namespace scrivel::schema {

FacetParseError::FacetParseError(std::string text)
    : text_(std::move(text)), display_("Failed to parse the facet string: '" + text_ + "'") {}

Facet Facet::from_text(std::string_view text) {
  if (text.empty() || text.front() != '/') throw FacetParseError(std::string(text));
  std::string encoded;
  encoded.reserve(text.size());
  // Starts past the leading slash, which separates nothing: "/a/b" encodes as a, byte 0, b.
  std::size_t pending = 1;  // where the not yet copied segment text begins
  bool escaped = false;
  // "/" and "\" are single bytes that never occur inside a multi-byte
  // character, so walking bytes walks whole characters.
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    // The escaped character is not copied here. `pending` already points at it, so it leaves with
    // the next run: "/a\/b" copies "a" at the backslash and "/b" at the end.
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      encoded.append(text.substr(pending, i - pending));
      pending = i + 1;
      escaped = true;
    } else if (c == '/') {
      encoded.append(text.substr(pending, i - pending));
      encoded.push_back(FACET_SEP_BYTE);
      pending = i + 1;
    }
  }
  if (pending < text.size()) encoded.append(text.substr(pending));
  return Facet(std::move(encoded));
}

std::string Facet::to_string() const {
  std::string out;
  out.reserve(encoded_.size() + 1);
  out.push_back('/');
  for (const char c : encoded_) {
    if (c == FACET_SEP_BYTE) {
      out.push_back('/');
    } else {
      if (c == '/' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

std::string Facet::debug() const { return "Facet(" + to_string() + ")"; }

}  // namespace scrivel::schema
