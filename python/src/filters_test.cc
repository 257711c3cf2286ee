/*
 * Tests parse_filter by evaluating Python source text and comparing the outcome with one expected
 * string. show() prints a filter tree in compact form, and parsed() returns either that text or
 * the raised error, so trees and errors are checked by the same kind of table. The last test
 * builds dicts that contain themselves to reach the nesting limit.
 */
#include "python/src/filters.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "python/src/python_testing.h"

namespace ruvonex::python::filters {
namespace {

using testing::eval;
using testing::raised;
using vector::store::MetadataFilter;

// A compact text form of a filter tree, to compare trees in one line.
std::string show(const MetadataFilter& filter) {
  // There is one overload per kind of filter and no catch-all, so a new kind without an overload
  // here stops the build instead of going unprinted.
  struct Visitor {
    std::string operator()(const MetadataFilter::Eq& f) { return "Eq(" + f.field + "," + f.value.dump() + ")"; }
    std::string operator()(const MetadataFilter::Ne& f) { return "Ne(" + f.field + "," + f.value.dump() + ")"; }
    std::string operator()(const MetadataFilter::Gte& f) { return "Gte(" + f.field + "," + number(f.bound) + ")"; }
    std::string operator()(const MetadataFilter::Lt& f) { return "Lt(" + f.field + "," + number(f.bound) + ")"; }
    std::string operator()(const MetadataFilter::Gt& f) { return "Gt(" + f.field + "," + number(f.bound) + ")"; }
    std::string operator()(const MetadataFilter::Lte& f) { return "Lte(" + f.field + "," + number(f.bound) + ")"; }
    std::string operator()(const MetadataFilter::In& f) {
      // Wrapping the values in one JSON value prints them as an array with strings quoted, such as
      // ["x","y"].
      return "In(" + f.field + "," + types::JsonValue(f.values).dump() + ")";
    }
    std::string operator()(const MetadataFilter::Contains& f) {
      // The needle is printed without quotes, unlike the string values of Eq, Ne and In.
      return "Contains(" + f.field + "," + f.needle + ")";
    }
    std::string operator()(const MetadataFilter::And& f) { return "And" + list(f.filters); }
    std::string operator()(const MetadataFilter::Or& f) { return "Or" + list(f.filters); }
    std::string operator()(const MetadataFilter::Not& f) { return "Not(" + show(*f.filter) + ")"; }

    // Bounds are doubles, so 2000 prints as 2000.0, whereas an Eq operand keeps its integer form
    // and prints as 1.
    static std::string number(double value) { return types::JsonValue(value).dump(); }
    static std::string list(const std::vector<MetadataFilter>& filters) {
      std::string text = "[";
      for (std::size_t i = 0; i < filters.size(); ++i) {
        if (i > 0) text += ",";
        text += show(filters[i]);
      }
      return text + "]";
    }
  };
  return std::visit(Visitor{}, filter.node());
}

// An empty error type means nothing was raised. Otherwise the result reads "ValueError: ...",
// which no tree text can be mistaken for.
std::string parsed(const std::string& python) {
  PyRef dict = eval(python);
  std::string text;
  const auto error = raised([&] { text = show(parse_filter(dict.get())); });
  return error.type.empty() ? text : error.type + ": " + error.message;
}

// Some rows fix rules that are easy to break. "$and" wins over "$or" and over ordinary fields
// beside it, so 'b': 2 is dropped. An empty dict or an empty operator dict yields And[] with no
// conditions. "$eq" at the top level is an ordinary field name. True is accepted as the number
// 1.0, and NaN becomes null.
TEST(ParseFilterTest, BuildsTheTreeOfEveryForm) {
  const struct {
    const char* python;
    const char* tree;
  } cases[] = {
      {"{'category': 'books'}", R"(Eq(category,"books"))"},
      {"{'year': {'$gte': 2000, '$lt': 2010}}", "And[Gte(year,2000.0),Lt(year,2010.0)]"},
      {"{'a': 1, 'b': {'$ne': None}}", "And[Eq(a,1),Ne(b,null)]"},
      {"{'$or': [{'a': 1}, {'b': {'$in': ['x', 'y']}}]}", R"(Or[Eq(a,1),In(b,["x","y"])])"},
      {"{'$not': {'tags': {'$contains': 'archived'}}}", "Not(Contains(tags,archived))"},
      {"{'a': {'$eq': 1}}", "Eq(a,1)"},
      {"{'bucket': {'$lt': 10}}", "Lt(bucket,10.0)"},
      {"{'a': {'$gt': 1.5, '$lte': 3}}", "And[Gt(a,1.5),Lte(a,3.0)]"},
      {"{}", "And[]"},
      {"{'a': {}}", "And[]"},
      {"{'$and': [{'a': 1}], 'b': 2}", "And[Eq(a,1)]"},
      {"{'$and': [], '$or': [{'a': 1}]}", "And[]"},
      {"{'$or': [{'$and': [{'a': 1}, {'$not': {'b': 2}}]}]}", "Or[And[Eq(a,1),Not(Eq(b,2))]]"},
      {"{'$eq': 5}", "Eq($eq,5)"},
      {"{'a': {'$in': []}}", "In(a,[])"},
      {"{'a': {'$gt': True}}", "Gt(a,1.0)"},
      {"{'a': float('nan')}", "Eq(a,null)"},
      {"{'a': {'$eq': [1, {'k': 2}]}}", R"(Eq(a,[1,{"k":2}]))"},
  };
  // The streamed source text names the failing row.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.python), c.tree) << c.python;
}

// Whole messages are compared, so a change of wording fails as well. A tuple is refused where a
// list is required, but with ValueError for "$or" and TypeError for "$in". Operator names are
// case-sensitive, hence the "$EQ" row.
TEST(ParseFilterTest, ErrorTexts) {
  const struct {
    const char* python;
    const char* error;
  } cases[] = {
      {"{'$and': {'a': 1}}", "ValueError: $and must be an array of filters"},
      {"{'$and': [{'a': 1}, 2]}", "ValueError: Each $and element must be a dict"},
      {"{'$or': ({'a': 1},)}", "ValueError: $or must be an array of filters"},
      {"{'$or': [1]}", "ValueError: Each $or element must be a dict"},
      {"{'$not': [{'a': 1}]}", "ValueError: $not must be a filter dict"},
      {"{'a': {'$EQ': 1}}", "ValueError: Unknown filter operator: $EQ"},
      {"{'a': {'$regex': 'x'}}", "ValueError: Unknown filter operator: $regex"},
      {"{'a': {'$in': (1, 2)}}", "TypeError: '$in' operand must be a list, not tuple"},
      {"{'a': {'$gt': '5'}}", "TypeError: '$gt' operand must be a number, not str"},
      {"{'a': {'$contains': 5}}", "TypeError: '$contains' operand must be a str, not int"},
      {"{1: 'a'}", "TypeError: filter field names must be str, not int"},
      {"{'a': {1: 'a'}}", "TypeError: filter operators must be str, not int"},
      {"{'a': (1,)}",
       "ValueError: Unsupported type 'tuple' for metadata. Supported: str, int, float, bool, "
       "None, list, dict"},
      {"{'a': {'$in': [1, b'x']}}",
       "ValueError: Unsupported type 'bytes' for metadata. Supported: str, int, float, bool, "
       "None, list, dict"},
      // Errors of nested filters pass up unchanged.
      {"{'$or': [{'$not': {'a': {'$bad': 1}}}]}", "ValueError: Unknown filter operator: $bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.python), c.error) << c.python;
}

// Parsing starts at depth 0 and adds one per nested filter, so depths 0 to 511 are entered and 512
// is refused. A list and the dict inside it count as one level, which is why both dicts end with
// the same message.
TEST(ParseFilterTest, SelfReferenceFailsInsteadOfRecursingForever) {
  testing::exec("nested = {}\nnested['$not'] = nested\nanded = {}\nanded['$and'] = [anded]");
  EXPECT_EQ(parsed("nested"), "ValueError: Filter nested deeper than 512 levels");
  EXPECT_EQ(parsed("anded"), "ValueError: Filter nested deeper than 512 levels");
  // Emptying the dicts breaks their reference cycles, so they do not depend on the cycle collector
  // to be freed.
  testing::exec("nested.clear()\nanded.clear()");
}

}  // namespace
}  // namespace ruvonex::python::filters
