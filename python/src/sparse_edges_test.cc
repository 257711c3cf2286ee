/*
 * Checks how Python arguments become sparse vectors, and how edge directions and edges pass
 * between Python and the store. The parser cases go through one helper that folds a result or an
 * error into a string, so tables of source text and expected text cover both outcomes. The edge
 * tests call their functions directly and compare enum values, error texts and the repr of the
 * dict.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python/src/edges.h"
#include "python/src/python_testing.h"
#include "python/src/sparse.h"

namespace ruvonex::python {
namespace {

using testing::eval;
using testing::raised;
using testing::repr;

// Gives the parsed vector as index:weight pairs joined by spaces, or the error as its type and
// message. An empty vector gives an empty string.
std::string parsed(const std::string& python, std::optional<std::vector<float>> values) {
  // Evaluated outside raised, so that only the parser's own errors end up in the returned text.
  PyRef object = eval(python);
  std::string text;
  const auto error = raised([&] {
    const auto vector = sparse::parse_sparse_vector(object.get(), values);
    for (std::size_t i = 0; i < vector.size(); ++i) {
      if (i > 0) text += " ";
      text += std::to_string(vector.indices()[i]);
      text += ":";
      // The weight is widened to double before printing, so the tables use weights such as 0.25
      // that a float holds exactly; 0.1f would print with a long tail of digits.
      text += types::JsonValue(static_cast<double>(vector.values()[i])).dump();
    }
  });
  return error.type.empty() ? text : error.type + ": " + error.message;
}

TEST(ParseSparseVectorTest, BothFormsSortAndKeepTheFirstRepeat) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* python;
    std::optional<std::vector<float>> values;
    const char* expected;
  } cases[] = {
      {"{3: 0.5, 1: 0.25}", std::nullopt, "1:0.25 3:0.5"},
      // The dict form ignores values.
      {"{3: 0.5}", std::vector<float>{9.0f, 9.0f}, "3:0.5"},
      {"[7, 2, 7]", std::vector<float>{1.0f, 2.0f, 3.0f}, "2:2.0 7:1.0"},
      {"(1, np.uint32(0))", std::vector<float>{1.0f, 2.0f}, "0:2.0 1:1.0"},
      {"[]", std::vector<float>{}, ""},
      {"{}", std::nullopt, ""},
      // A dropped repeat's weight is never looked at.
      {"[4, 4]", std::vector<float>{1.0f, nan}, "4:1.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.python, c.values), c.expected) << c.python;
}

// A non-finite weight is a StoreError, which shows up here as RuntimeError; the other errors come
// from reading the Python objects or from the parser's own checks.
TEST(ParseSparseVectorTest, ErrorTexts) {
  const struct {
    const char* python;
    std::optional<std::vector<float>> values;
    const char* expected;
  } cases[] = {
      {"[1, 2]", std::vector<float>{1.0f}, "ValueError: indices and values must have the same length: 2 vs 1"},
      {"[1, 2]", std::nullopt,
       "ValueError: values required when indices is a list. Use set_sparse(id, indices, values, "
       "metadata) or set_sparse(id, {dim: weight}, metadata)"},
      {"{1: float('inf')}", std::nullopt, "RuntimeError: sparse vector weights must be finite, found inf"},
      {"[1]", std::vector<float>{std::numeric_limits<float>::quiet_NaN()},
       "RuntimeError: sparse vector weights must be finite, found NaN"},
      {"[-1]", std::vector<float>{1.0f}, "OverflowError: can't convert negative int to unsigned"},
      {"[2**32]", std::vector<float>{1.0f},
       "OverflowError: int 4294967296 does not fit an unsigned 32-bit integer"},
      {"{-1: 1.0}", std::nullopt, "OverflowError: can't convert negative int to unsigned"},
      {"{'a': 1.0}", std::nullopt, "TypeError: 'str' object cannot be interpreted as an integer"},
      {"{1: 'x'}", std::nullopt, "TypeError: must be real number, not str"},
      {"'12'", std::vector<float>{1.0f, 2.0f}, "TypeError: a str cannot be read as a list"},
      {"5", std::vector<float>{1.0f}, "TypeError: expected a sequence, got int"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.python, c.values), c.expected) << c.python;
}

// Matching is exact: another case, an empty string and a prefix are refused, and the message
// quotes the given text.
TEST(EdgesTest, ParseDirection) {
  using vector::store::edge_store::EdgeDirection;
  EXPECT_EQ(edges::parse_direction("outgoing"), EdgeDirection::Outgoing);
  EXPECT_EQ(edges::parse_direction("incoming"), EdgeDirection::Incoming);
  EXPECT_EQ(edges::parse_direction("both"), EdgeDirection::Both);
  for (const char* bad : {"Outgoing", "", "out"}) {
    const auto error = raised([&] { edges::parse_direction(bad); });
    EXPECT_EQ(error.type, "ValueError");
    EXPECT_EQ(error.message, "Invalid direction '" + std::string(bad) +
                                 "'. Expected 'outgoing', 'incoming', or 'both'.");
  }
}

TEST(EdgesTest, EdgeToDictKeepsKeyOrder) {
  vector::store::edge_store::Edge edge{"a", "b", "cites", 0.1f, std::nullopt};
  // 0.1f widened to double is not 0.1, so the expected text takes its weight from the repr of the
  // same widened value.
  EXPECT_EQ(repr(edges::edge_to_dict(edge).get()),
            "{'from_id': 'a', 'to_id': 'b', 'edge_type': 'cites', 'weight': " +
                repr(PyRef::check(PyFloat_FromDouble(0.1f)).get()) + ", 'metadata': None}");
  // The text names y before x but the dict shows x first, so the order of the metadata's keys in
  // the source text is not kept.
  edge.metadata = types::JsonValue::parse(R"({"y": [1], "x": null})");
  EXPECT_EQ(repr(edges::edge_to_dict(edge).get()),
            "{'from_id': 'a', 'to_id': 'b', 'edge_type': 'cites', 'weight': " +
                repr(PyRef::check(PyFloat_FromDouble(0.1f)).get()) +
                ", 'metadata': {'x': None, 'y': [1]}}");
}

}  // namespace
}  // namespace ruvonex::python
