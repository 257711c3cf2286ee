#include "scrivel/schema/facet.h"

#include <gtest/gtest.h>

#include <string>

namespace scrivel::schema {
namespace {

using namespace std::string_literals;

TEST(FacetTest, ParsesTextIntoSegmentsAndWritesItBack) {
  struct Case {
    std::string text;
    std::string encoded;
    std::string written;
  };
  const Case cases[] = {
      {"/", "", "/"},
      {"/a/b", "a\0b"s, "/a/b"},
      {"/a\\/b", "a/b", "/a\\/b"},
      {"/a\\\\b", "a\\b", "/a\\\\b"},
      {"/a/", "a\0"s, "/a/"},
      {"//", "\0"s, "//"},
      {"/a\\", "a", "/a"},
      {"/électronique/téléphones", "électronique\0téléphones"s, "/électronique/téléphones"},
      // Only "/" and "\" are special: an escaped ordinary character is itself.
      {"/\\x", "x", "/x"},
      // U+0000 is not checked for and acts as a separator.
      {"/a\0b"s, "a\0b"s, "/a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Facet facet = Facet::from_text(c.text);
    EXPECT_EQ(facet.encoded_str(), c.encoded);
    EXPECT_EQ(facet.to_string(), c.written);
    EXPECT_EQ(Facet::from_text(facet.to_string()), facet);
  }
}

TEST(FacetTest, RejectsTextsNotStartingWithSlash) {
  for (const std::string text : {"", "a/b", " /a"}) {
    SCOPED_TRACE(text);
    try {
      Facet::from_text(text);
      FAIL() << "parsed";
    } catch (const FacetParseError& e) {
      EXPECT_EQ(e.text(), text);
      EXPECT_EQ(std::string(e.what()), "Failed to parse the facet string: '" + text + "'");
    }
  }
}

TEST(FacetTest, RootDebugAndOrder) {
  EXPECT_TRUE(Facet().is_root());
  EXPECT_EQ(Facet(), Facet::from_text("/"));
  EXPECT_EQ(Facet::from_text("/a/b").debug(), "Facet(/a/b)");
  // The separator byte sorts below every character, so a parent sorts before
  // its children and children stay together.
  EXPECT_LT(Facet::from_text("/a"), Facet::from_text("/a/b"));
  EXPECT_LT(Facet::from_text("/a/z"), Facet::from_text("/a!"));
}

}  // namespace
}  // namespace scrivel::schema
