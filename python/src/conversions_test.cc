/*
 * Runs the conversions against a live Python interpreter, from Python source text to C++ values
 * and back. Most tests are tables: eval() builds an object from an expression, the conversion runs
 * inside raised(), which hands back the exception's type and message, and both are compared with
 * the row. An empty type means that nothing was thrown. Names bound by exec() are read by later
 * eval() calls, so their order matters within a test. The table of member names and the template
 * of result dicts outlive a single test, so conversions here also run on state left by earlier
 * ones.
 */
#include "python/src/conversions.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "python/src/python_testing.h"

namespace ruvonex::python::conversions {
namespace {

using testing::eval;
using testing::exec;
using testing::raised;
using testing::repr;
using types::JsonValue;

// The phrase is searched for anywhere in the message, and the whole phrase must be there: "found
// NaN" lacks "NaN or Infinity" and stays a RuntimeError. The empty message contains no phrase and
// takes the same fallback.
TEST(ConvertErrorTest, ValueErrorExactlyForTheArgumentPhrases) {
  const struct {
    const char* message;
    const char* type;
  } cases[] = {
      {"Vector dimension mismatch: expected 3, got 4", "ValueError"},
      {"Vector with ID 'x' not found", "ValueError"},
      {"Cannot search cosine index with zero vector query", "ValueError"},
      {"Collection 'c' does not exist", "ValueError"},
      {"invalid k=0", "ValueError"},
      {"Requirement: k > 0", "ValueError"},
      {"vector holds NaN or Infinity", "ValueError"},
      {"Store already has persistence enabled", "RuntimeError"},
      {"sparse vector weights must be finite, found NaN", "RuntimeError"},
      // The match is case-sensitive.
      {"Dimension too large", "RuntimeError"},
      {"Not Found", "RuntimeError"},
      {"", "RuntimeError"},
  };
  for (const auto& c : cases) {
    const auto error = raised([&] { throw std::runtime_error(c.message); });
    EXPECT_EQ(error.type, c.type) << c.message;
    // The text must arrive unchanged, since callers see the core's own wording whichever type was
    // chosen.
    EXPECT_EQ(error.message, c.message);
  }
}

// std::bad_alloc is a std::exception too, but convert_error() can only set ValueError or
// RuntimeError, so MemoryError shows that an allocation failure takes a path of its own.
TEST(ConvertErrorTest, AllocationFailureIsMemoryError) {
  EXPECT_EQ(raised([] { throw std::bad_alloc(); }).type, "MemoryError");
}

// The rows at 2**63 - 1 and 2**63 sit on both sides of the signed 64-bit limit. The first fits and
// stays an integer; the second sets the overflow flag in number_to_json(), which then falls
// through to the double step. The negative pair does the same at -2**63.
TEST(PyObjectToJsonTest, ScalarsKeepTheirKind) {
  // Expected values as JSON text: an integer is written without a fraction,
  // a double with one.
  const struct {
    const char* python;
    const char* json;
  } cases[] = {
      {"None", "null"},
      {"True", "true"},
      {"False", "false"},
      {"1", "1"},
      {"-5", "-5"},
      {"1.0", "1.0"},
      {"2**63 - 1", "9223372036854775807"},
      {"-2**63", "-9223372036854775808"},
      {"2**63", "9223372036854775808.0"},
      {"-2**63 - 1", "-9223372036854775809.0"},
      {"float('nan')", "null"},
      {"float('inf')", "null"},
      {"'text'", "\"text\""},
      {"'\u00e9\u4e2d'", "\"\u00e9\u4e2d\""},
      {"np.int32(7)", "7"},
      {"np.uint64(2**64 - 1)", "18446744073709551615.0"},
      {"np.float32(0.5)", "0.5"},
      // Not a Python bool: NumPy's bool converts through its float conversion.
      {"np.bool_(True)", "1.0"},
  };
  for (const auto& c : cases) {
    PyRef object = eval(c.python);
    const JsonValue converted = pyobject_to_json(object.get());
    // Comparing parsed values rather than text lets rows name numbers that no double holds:
    // -9223372036854775809.0 rounds to -2**63 when parsed, just as the Python int does when
    // converted to a double.
    EXPECT_EQ(converted, JsonValue::parse(c.json)) << c.python << " gave " << converted.dump();
  }
}

// The Python dict lists 'b' before 'a' and the expected text has them the other way round, so
// equality here does not depend on insertion order.
TEST(PyObjectToJsonTest, ContainersConvertRecursively) {
  PyRef object = eval("{'b': [1, 'x', None, {'c': 2.5}], 'a': {}}");
  EXPECT_EQ(pyobject_to_json(object.get()),
            JsonValue::parse(R"({"a": {}, "b": [1, "x", null, {"c": 2.5}]})"));
  // PyDict_Check and PyList_Check accept subclasses, so D and L convert like plain containers; an
  // exact type test would refuse them.
  exec("class D(dict): pass\nclass L(list): pass");
  PyRef subclasses = eval("D(k=L([1]))");
  EXPECT_EQ(pyobject_to_json(subclasses.get()), JsonValue::parse(R"({"k": [1]})"));
}

// The message names the innermost offending type, so a set inside a list reports 'set'. 10**400
// has an index but overflows 64 bits, and its double conversion overflows as well; both errors are
// cleared, and the int ends at the general refusal. A key that is not a str is a TypeError
// instead, raised before its value is converted.
TEST(PyObjectToJsonTest, RefusesWhatJsonCannotHold) {
  const struct {
    const char* python;
    const char* type;
    const char* message;
  } cases[] = {
      {"(1, 2)", "ValueError",
       "Unsupported type 'tuple' for metadata. Supported: str, int, float, bool, None, list, dict"},
      {"b'x'", "ValueError",
       "Unsupported type 'bytes' for metadata. Supported: str, int, float, bool, None, list, dict"},
      {"[1, 'a', {1, 2}]", "ValueError",
       "Unsupported type 'set' for metadata. Supported: str, int, float, bool, None, list, dict"},
      {"10**400", "ValueError",
       "Unsupported type 'int' for metadata. Supported: str, int, float, bool, None, list, dict"},
      {"{1: 'a'}", "TypeError", "metadata keys must be str, not int"},
      {"{'a': {'b': (1,)}}", "ValueError",
       "Unsupported type 'tuple' for metadata. Supported: str, int, float, bool, None, list, dict"},
  };
  for (const auto& c : cases) {
    PyRef object = eval(c.python);
    const auto error = raised([&] { pyobject_to_json(object.get()); });
    EXPECT_EQ(error.type, c.type) << c.python;
    EXPECT_EQ(error.message, c.message) << c.python;
  }
}

// A cycle has no end to find, so the depth limit is what stops it. The list and the dict are tried
// separately because each branch of to_json() makes its own depth check.
TEST(PyObjectToJsonTest, SelfReferenceFailsInsteadOfRecursingForever) {
  exec("loop = []\nloop.append(loop)\nd = {}\nd['d'] = d");
  for (const char* name : {"loop", "d"}) {
    PyRef object = eval(name);
    const auto error = raised([&] { pyobject_to_json(object.get()); });
    EXPECT_EQ(error.type, "ValueError") << name;
    EXPECT_EQ(error.message, "Metadata nested deeper than 512 levels") << name;
  }
  // Emptying both containers breaks their reference cycles, so plain reference counting can free
  // them.
  exec("del loop[:]\nd.clear()");
  // The outermost container is at depth 0 and depth 512 is refused, so 512 levels are the most
  // that pass. The empty list plus 511 wrappings makes exactly 512; the next wrapping puts the
  // innermost list at depth 512.
  exec("deep = []\nfor _ in range(511): deep = [deep]");
  PyRef deep = eval("deep");
  EXPECT_TRUE(pyobject_to_json(deep.get()).is_array());
  exec("deep = [deep]");
  // The name was bound to a new list, while the PyRef still holds the 512-level one, so it has to
  // be looked up again.
  deep = eval("deep");
  EXPECT_EQ(raised([&] { pyobject_to_json(deep.get()); }).type, "ValueError");
}

// Converting a value can run Python code: number_to_json() calls __index__, which here adds a key
// to the dict being walked. The method itself succeeds and returns 3, so the error can only come
// from the walk noticing the changed size.
TEST(PyObjectToJsonTest, DictChangedByAConversionStopsWithAnError) {
  exec(R"(
class Grows:
    def __init__(self, target): self.target = target
    def __index__(self):
        self.target['new'] = 1
        return 3
grows = {}
grows['a'] = Grows(grows)
)");
  PyRef object = eval("grows");
  const auto error = raised([&] { pyobject_to_json(object.get()); });
  EXPECT_EQ(error.type, "RuntimeError");
  EXPECT_EQ(error.message, "dictionary changed size during iteration");
}

// The first element's __index__ deletes the two behind it. The size is then 1 when the loop tests
// i = 1, so the conversion ends with the single element 1 instead of reading places that are gone.
TEST(PyObjectToJsonTest, ListShrunkByAConversionEndsEarly) {
  exec(R"(
class Shrinks:
    def __init__(self, target): self.target = target
    def __index__(self):
        del self.target[1:]
        return 1
shrinks = [0, 0, 0]
shrinks[0] = Shrinks(shrinks)
)");
  PyRef object = eval("shrinks");
  EXPECT_EQ(pyobject_to_json(object.get()), JsonValue::parse("[1]"));
}

// 9223372036854775807 is the largest signed 64-bit integer and has no exact double, so its digits
// come back only if it stayed an integer all the way.
TEST(JsonToPyObjectTest, ConvertsEveryKind) {
  const JsonValue value = JsonValue::parse(
      R"({"b": [true, null, -3, 2.5, "s"], "a": {"z": 1, "y": 9223372036854775807}})");
  PyRef object = json_to_pyobject(value);
  // Keys come out in sorted order, whatever order the text had.
  EXPECT_EQ(repr(object.get()),
            "{'a': {'y': 9223372036854775807, 'z': 1}, 'b': [True, None, -3, 2.5, 's']}");
  // One above the signed 64-bit range is held as a double, so Python gets a float.
  const JsonValue above_int64 = JsonValue::parse("9223372036854775808");
  EXPECT_EQ(repr(json_to_pyobject(above_int64).get()), "9.223372036854776e+18");
  EXPECT_EQ(pyobject_to_json(object.get()), value);
}

// Member names are made once and reused across conversions: many names
// that compete for the kept ones, names differing in one byte, long names,
// non-ASCII names and the empty name all come back exactly, each time.
TEST(JsonToPyObjectTest, MemberNamesComeBackExactlyWhenReused) {
  // The lengths 40 and 41 lie on both sides of MAX_LENGTH: the first goes through the table, the
  // second gets a new str each time, as do the 300-byte name and the empty one. "bucket" and
  // "bucKet" differ only in their middle byte.
  std::vector<std::string> names = {"", "a", "b", "ab", "ba", "bucket", "bucket2", "bucKet",
                                    "\xc3\xa9t\xc3\xa9", std::string(40, 'x'), std::string(41, 'x'),
                                    std::string(300, 'y')};
  // A place depends on the length and on the first, middle and last bytes, so "field10", "field20"
  // and on to "field90" all fall on one entry and keep replacing each other. An entry used without
  // comparing its text would give back the wrong name.
  for (int i = 0; i < 200; ++i) names.push_back("field" + std::to_string(i));
  // From the second round on, the table starts with what the previous round left, so both reuse
  // and replacement are exercised.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      JsonValue::Object members;
      members.insert_or_assign(names[i], JsonValue(static_cast<std::int64_t>(i)));
      // The second name is always another one than the first: they would coincide only if 6i + 3
      // were a multiple of the 212 names, which an odd number cannot be. Each object therefore has
      // two members that may compete for an entry.
      members.insert_or_assign(names[(i * 7 + 3) % names.size()], JsonValue(true));
      const JsonValue value(std::move(members));
      PyRef object = json_to_pyobject(value);
      ASSERT_EQ(pyobject_to_json(object.get()), value) << "round " << round << " name " << i;
    }
  }
}

TEST(ResultsToPyTest, DictsWithScoreByMetric) {
  struct Hit {
    std::string id;
    float distance;
    JsonValue metadata;
  };
  // Under L2 a distance of 0 scores 1/(1+0) = 1 and a distance of 1 scores 1/(1+1) = 0.5. One hit
  // has empty metadata and the other has a member, which covers both ways make() builds the
  // metadata object.
  const std::vector<Hit> hits = {{"a", 0.0f, JsonValue::empty_object()},
                                 {"b", 1.0f, JsonValue::parse(R"({"k": 1})")}};
  PyRef l2 = results_to_py(hits, types::Metric::L2);
  EXPECT_EQ(repr(l2.get()),
            "[{'id': 'a', 'distance': 0.0, 'score': 1.0, 'metadata': {}}, "
            "{'id': 'b', 'distance': 1.0, 'score': 0.5, 'metadata': {'k': 1}}]");
  EXPECT_DOUBLE_EQ(distance_to_score(types::Metric::Cosine, 0.25), 0.75);
  EXPECT_DOUBLE_EQ(distance_to_score(types::Metric::InnerProduct, -3.0), 3.0);
  // The 32-bit distance is widened, not rounded through text.
  PyRef one = results_to_py(std::vector<Hit>{{"c", 0.1f, JsonValue()}}, types::Metric::Cosine);
  // The list lends this reference, so the dict is valid only while the list is alive.
  PyObject* dict = PyList_GET_ITEM(one.get(), 0);
  EXPECT_EQ(PyFloat_AsDouble(PyDict_GetItemString(dict, "distance")), static_cast<double>(0.1f));
  EXPECT_EQ(PyFloat_AsDouble(PyDict_GetItemString(dict, "score")), 1.0 - static_cast<double>(0.1f));

  // Every dict is a fresh one: changing a returned dict changes no later one.
  PyObject* first = PyList_GET_ITEM(l2.get(), 0);
  // These edits would show up in the second list if make() handed out its template instead of a
  // copy, or shared one empty dict among the hits without metadata.
  ASSERT_EQ(PyDict_DelItemString(first, "score"), 0);
  ASSERT_EQ(PyDict_SetItemString(first, "extra", Py_None), 0);
  ASSERT_EQ(PyDict_SetItemString(PyDict_GetItemString(first, "metadata"), "x", Py_None), 0);
  PyRef again = results_to_py(hits, types::Metric::L2);
  EXPECT_EQ(repr(again.get()),
            "[{'id': 'a', 'distance': 0.0, 'score': 1.0, 'metadata': {}}, "
            "{'id': 'b', 'distance': 1.0, 'score': 0.5, 'metadata': {'k': 1}}]");
}

// Ids come back as the str of their UTF-8 text, whether ASCII (copied
// directly) or not (decoded), with every kind of metadata beside them;
// ill-formed UTF-8 is refused as the decoder refuses it.
TEST(ResultsToPyTest, IdsAndMetadataComeBackExactly) {
  struct Hit {
    std::string id;
    float distance;
    JsonValue metadata;
  };
  // The distance 0.5 is exact in binary and its Cosine score is 0.5 too, so the expected text
  // needs no rounding. The id with an embedded NUL is built with an explicit length, since a plain
  // literal would end at the NUL.
  const struct {
    std::string id;
    const char* metadata;
    const char* expected;  // repr of the list, or the exception's type
  } cases[] = {
      {"", "{}", "[{'id': '', 'distance': 0.5, 'score': 0.5, 'metadata': {}}]"},
      {"a", "null", "[{'id': 'a', 'distance': 0.5, 'score': 0.5, 'metadata': None}]"},
      {"12345", "{}", "[{'id': '12345', 'distance': 0.5, 'score': 0.5, 'metadata': {}}]"},
      {std::string("a\0\x7f", 3), "[1]",
       "[{'id': 'a\\x00\\x7f', 'distance': 0.5, 'score': 0.5, 'metadata': [1]}]"},
      {std::string(41, 'x'), R"({"b": {}, "a": "s"})",
       "[{'id': 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx', 'distance': 0.5, 'score': 0.5, "
       "'metadata': {'a': 's', 'b': {}}}]"},
      {"\xc3\xa9t\xc3\xa9", "{}",
       "[{'id': '\xc3\xa9t\xc3\xa9', 'distance': 0.5, 'score': 0.5, 'metadata': {}}]"},
      {"id\xe2\x82\xac", "1",
       "[{'id': 'id\xe2\x82\xac', 'distance': 0.5, 'score': 0.5, 'metadata': 1}]"},
      {"ab\xff", "{}", "UnicodeDecodeError"},
      {"\xc3", "{}", "UnicodeDecodeError"},
  };
  for (const auto& c : cases) {
    const std::vector<Hit> hits = {{c.id, 0.5f, JsonValue::parse(c.metadata)}};
    // Declared outside the lambda so that the result outlives the call; it stays empty when the
    // conversion throws.
    PyRef list;
    const auto error = raised([&] { list = results_to_py(hits, types::Metric::Cosine); });
    if (error.type.empty()) {
      EXPECT_EQ(repr(list.get()), c.expected) << c.id;
      // The same str as the decoder's, down to its kind and hash, so that
      // it compares and looks up as any other str of the text does.
      PyObject* id = PyDict_GetItemString(PyList_GET_ITEM(list.get(), 0), "id");
      // Python's own decoder serves as the reference, independent of how py_str() builds the str.
      PyRef decoded = PyRef::check(
          PyUnicode_DecodeUTF8(c.id.data(), static_cast<Py_ssize_t>(c.id.size()), nullptr));
      EXPECT_TRUE(PyUnicode_CheckExact(id)) << c.id;
      EXPECT_EQ(PyUnicode_KIND(id), PyUnicode_KIND(decoded.get())) << c.id;
      // The kind alone does not settle this: a str of "été" uses one byte per character, as ASCII
      // text does, yet is not marked ASCII. The euro sign needs two bytes per character.
      EXPECT_EQ(PyUnicode_IS_ASCII(id), PyUnicode_IS_ASCII(decoded.get())) << c.id;
      EXPECT_EQ(PyObject_RichCompareBool(id, decoded.get(), Py_EQ), 1) << c.id;
      EXPECT_EQ(PyObject_Hash(id), PyObject_Hash(decoded.get())) << c.id;
    } else {
      EXPECT_EQ(error.type, c.expected) << c.id;
    }
  }
}

// The int 1 equals True in Python but is not a bool object, so it passes the bool and str tests
// and reaches the last error.
TEST(OpenArgumentsTest, ParseQuantization) {
  const struct {
    const char* python;
    const char* expected;
  } cases[] = {
      {"None", "off"},
      {"False", "off"},
      {"True", "on"},
      {"'sq8'", "on"},
      {"'SQ8'", "on"},
      {"'Scalar'", "on"},
      {"'int8'", "ValueError: Unknown quantization mode: 'int8'. Valid: True, 'sq8'"},
      {"1", "ValueError: quantization must be True, False, or 'sq8'"},
  };
  for (const auto& c : cases) {
    PyRef object = eval(c.python);
    std::string outcome;
    const auto error = raised([&] { outcome = parse_quantization(object.get()) ? "on" : "off"; });
    // Folding the exception into the outcome lets one expected column hold both settings and
    // errors.
    if (!error.type.empty()) outcome = error.type + ": " + error.message;
    EXPECT_EQ(outcome, c.expected) << c.python;
  }
  // An argument left out arrives as a null pointer, which no Python expression can produce, so it
  // is checked outside the table.
  EXPECT_FALSE(parse_quantization(nullptr));
}

TEST(OpenArgumentsTest, ParseMultiVector) {
  // Writes a configuration as repetitions, partition bits, projection, seed, pool factor and token
  // limit, with "-" for an empty optional. The last stays "-" throughout because the parser reads
  // no dict entry for it.
  const auto show = [](const std::optional<vector::muvera::MultiVectorConfig>& config) {
    if (!config) return std::string("none");
    const auto optional = [](const auto& value) {
      return value ? std::to_string(*value) : std::string("-");
    };
    return std::to_string(config->repetitions) + "," + std::to_string(config->partition_bits) +
           "," + optional(config->d_proj) + "," + std::to_string(config->seed) + "," +
           optional(config->pool_factor) + "," + optional(config->max_tokens);
  };
  // True and the empty dict must agree, as both leave the defaults alone. None clears d_proj,
  // turning 16 into "-", but is a TypeError for repetitions, which has no empty state. 256 is one
  // above what an unsigned 8-bit field holds and is refused rather than wrapped to 0.
  const struct {
    const char* python;
    const char* expected;
  } cases[] = {
      {"None", "none"},
      {"False", "none"},
      {"True", "8,4,16,42,-,-"},
      {"{}", "8,4,16,42,-,-"},
      {"{'repetitions': 2, 'partition_bits': 3, 'seed': 7, 'd_proj': 8, 'pool_factor': 2, "
       "'other': 'x'}",
       "2,3,8,7,2,-"},
      {"{'d_proj': None, 'pool_factor': None}", "8,4,-,42,-,-"},
      {"{'repetitions': None}",
       "TypeError: 'NoneType' object cannot be interpreted as an integer"},
      {"{'partition_bits': 256}",
       "OverflowError: int 256 does not fit an unsigned 8-bit integer"},
      {"1",
       "ValueError: multi_vector must be True, False, or dict with {repetitions, partition_bits, "
       "d_proj, pool_factor}"},
  };
  for (const auto& c : cases) {
    PyRef object = eval(c.python);
    std::string outcome;
    const auto error = raised([&] { outcome = show(parse_multi_vector(object.get())); });
    if (!error.type.empty()) outcome = error.type + ": " + error.message;
    EXPECT_EQ(outcome, c.expected) << c.python;
  }
}

}  // namespace
}  // namespace ruvonex::python::conversions
