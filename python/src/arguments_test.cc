/*
 * Exercises argument binding, value extraction, property accessors and error translation against a
 * live interpreter. The binding tests paste argument text into a Python call of a function built
 * from a real method table entry, so Python itself lays out the positional vector and the keyword
 * names. The body echoes what it received as one string, and a failure is compared as "Type:
 * message". The later tests call the C++ templates directly and read the error through raised().
 * Two pieces of state are shared: the Python global bound_search, set before the first binding
 * test, and stored_value, which the property accessors read and write.
 */
#include "python/src/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python/src/binding.h"
#include "python/src/extract.h"
#include "python/src/python_testing.h"

namespace ruvonex::python {
namespace {

using testing::eval;
using testing::raised;
using testing::repr;

// A named static array because it serves as a template argument of method_def, which a string
// literal cannot be.
constexpr char SEARCH[] = "search";
// Two required parameters, two optional ones that may be positional, and a keyword-only one last.
// The "from 2 to 4 positional arguments" expected below follows from this table: document takes no
// positional slot.
constexpr Parameters<5> SEARCH_PARAMETERS = {{
    {"query", true},
    {"k", true},
    {"ef"},
    {"filter"},
    {"document", false, true},
}};

// Echoes what the arguments bound to, converted as a method would.
PyRef search_body(PyObject*, const Arguments& args) {
  const std::uint64_t k = args.get("k", extract_u64);
  // Leaving ef out and passing None both give nullopt, so both are echoed as "None".
  const auto ef = args.get_optional("ef", extract_u64);
  // Tested as a pointer, not for truth, so an empty dict still counts as a filter.
  PyObject* filter = args.object_unless_none("filter");
  // The "-" fallback stands only for an argument left out. An explicit None reaches extract_string
  // and is refused.
  const std::string document = args.get_or("document", extract_string, std::string("-"));
  const std::string text = std::to_string(k) + " " + (ef ? std::to_string(*ef) : "None") + " " +
                           (filter ? "filter" : "nofilter") + " " + document;
  return py_str(text);
}

// A module with the method bound as a function, so calls go through
// Python's own fast-call machinery with keywords.
PyMethodDef search_method = method_def<SEARCH, SEARCH_PARAMETERS, search_body>(
    RUVONEX_DOC("search($self, query, k, ef=None, filter=None, *, document=None)", "Search."));

class ArgumentsTest : public ::testing::Test {
 protected:
  // The function object keeps a pointer to search_method rather than a copy, so the entry has to
  // be a static that outlives every call. It is made without a self, which search_body ignores.
  static void SetUpTestSuite() {
    PyRef function = PyRef::check(PyCFunction_New(&search_method, nullptr));
    testing::set_global("bound_search", function.get());
  }

  static std::string call(const std::string& arguments) {
    return testing::outcome("bound_search(" + arguments + ")");
  }
};

TEST_F(ArgumentsTest, BindsPositionalAndKeywordArguments) {
  EXPECT_EQ(call("[1], 3"), "3 None nofilter -");
  EXPECT_EQ(call("[1], 3, 5, {}"), "3 5 filter -");
  EXPECT_EQ(call("query=[1], k=3, ef=None, filter=None"), "3 None nofilter -");
  // Keywords are matched by name, not by order: ef comes before k here, yet the echo is still k,
  // then ef.
  EXPECT_EQ(call("[1], ef=7, k=3, document='d'"), "3 7 nofilter d");
}

TEST_F(ArgumentsTest, CallShapeErrors) {
  const struct {
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"", "TypeError: search() missing 2 required positional arguments: 'query' and 'k'"},
      {"[1]", "TypeError: search() missing 1 required positional argument: 'k'"},
      {"[1], 2, 3, 4, 5",
       "TypeError: search() takes from 2 to 4 positional arguments but 5 were given"},
      {"[1], 2, top=3", "TypeError: search() got an unexpected keyword argument 'top'"},
      {"[1], 2, k=3", "TypeError: search() got multiple values for argument 'k'"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.arguments), c.expected) << c.arguments;
}

// Every expected message carries the argument's name, the OverflowErrors as well as the
// TypeErrors. 2**64 is one more than the largest 64-bit unsigned value, so it is the smallest int
// refused as too big.
TEST_F(ArgumentsTest, ConversionErrorsNameTheArgument) {
  const struct {
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"[1], 'x'", "TypeError: argument 'k': 'str' object cannot be interpreted as an integer"},
      {"[1], 1.5", "TypeError: argument 'k': 'float' object cannot be interpreted as an integer"},
      {"[1], -1", "OverflowError: argument 'k': can't convert negative int to unsigned"},
      {"[1], 2**64", "OverflowError: argument 'k': int too big to convert"},
      {"[1], 2, ef=-3", "OverflowError: argument 'ef': can't convert negative int to unsigned"},
      // A default that applies only when the argument is left out refuses None.
      {"[1], 2, document=None", "TypeError: argument 'document': expected str, got NoneType"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.arguments), c.expected) << c.arguments;
}

// CPython splits the docstring at the "--" line, and only when the text starts with the function's
// own name and a parenthesis. That name is "search" from the method table; the global bound_search
// plays no part.
TEST_F(ArgumentsTest, DocstringCarriesTheTextSignature) {
  EXPECT_EQ(testing::str(eval("bound_search.__text_signature__").get()),
            "($self, query, k, ef=None, filter=None, *, document=None)");
  EXPECT_EQ(testing::str(eval("bound_search.__doc__").get()), "Search.");
}

TEST(ExtractTest, UnsignedRangesAndSequences) {
  // The lambdas capture nothing, so each converts to a plain function pointer and extractors of
  // different result types fit one table.
  const struct {
    const char* python;
    std::string (*convert)(PyObject*);
    const char* expected;
  } cases[] = {
      {"255", [](PyObject* o) { return std::to_string(extract_u8(o)); }, "255"},
      {"256", [](PyObject* o) { return std::to_string(extract_u8(o)); },
       "OverflowError: int 256 does not fit an unsigned 8-bit integer"},
      {"2**32", [](PyObject* o) { return std::to_string(extract_u32(o)); },
       "OverflowError: int 4294967296 does not fit an unsigned 32-bit integer"},
      {"np.uint8(7)", [](PyObject* o) { return std::to_string(extract_u32(o)); }, "7"},
      {"True", [](PyObject* o) { return std::to_string(extract_bool(o)); }, "1"},
      {"1", [](PyObject* o) { return std::to_string(extract_bool(o)); },
       "TypeError: expected bool, got int"},
      {"'5'", [](PyObject* o) { return std::to_string(extract_double(o)); },
       "TypeError: must be real number, not str"},
      {"'abc'", [](PyObject* o) { return std::to_string(extract_float_list(o).size()); },
       "TypeError: a str cannot be read as a list"},
      {"5", [](PyObject* o) { return std::to_string(extract_float_list(o).size()); },
       "TypeError: expected a sequence, got int"},
      {"(1, 2.5, np.float64(3))",
       [](PyObject* o) { return std::to_string(extract_float_list(o).size()); }, "3"},
      {"[1, 'x']", [](PyObject* o) { return std::to_string(extract_float_list(o).size()); },
       "TypeError: must be real number, not str"},
      {"[0.5, 2, -3.25]",
       [](PyObject* o) {
         std::string shown;
         // to_string prints six decimals. The values chosen are exact in binary floating point, so
         // the expected text does not depend on rounding.
         for (const float v : extract_float_list(o)) shown += std::to_string(v) + " ";
         return shown;
       },
       "0.500000 2.000000 -3.250000 "},
      {"[0.5, 'x']", [](PyObject* o) { return std::to_string(extract_float_list(o).size()); },
       "TypeError: must be real number, not str"},
      {"['a', 1]", [](PyObject* o) { return std::to_string(extract_string_list(o).size()); },
       "TypeError: expected str, got int"},
  };
  for (const auto& c : cases) {
    PyRef object = eval(c.python);
    std::string outcome;
    // When the conversion throws, the assignment never happens and outcome is still empty; the
    // next line then fills it from the error. An empty type means nothing was raised.
    const auto error = raised([&] { outcome = c.convert(object.get()); });
    if (!error.type.empty()) outcome = error.type + ": " + error.message;
    EXPECT_EQ(outcome, c.expected) << c.python;
  }
}

// A property setter/getter pair over a module-level value, as the database
// object's ef_search will be.
std::uint64_t stored_value = 0;
PyRef get_value(PyObject*) { return PyRef::check(PyLong_FromUnsignedLongLong(stored_value)); }
// Extraction comes before the assignment, so a refused value leaves the stored one as it was.
void set_value(PyObject*, PyObject* value) { stored_value = extract_u64(value); }

TEST(PropertyTest, SetterNamesValueAndRefusesDeletion) {
  PyObject* self = Py_None;
  EXPECT_EQ(property_setter<set_value>(self, eval("12").get(), nullptr), 0);
  PyRef read = PyRef::steal(property_getter<get_value>(self, nullptr));
  EXPECT_EQ(repr(read.get()), "12");

  // The setter reports failure by -1 with the Python error left pending. Throwing PythonError
  // afterwards hands that pending error to raised().
  const auto outcome = [&](PyObject* value) {
    EXPECT_EQ(property_setter<set_value>(self, value, nullptr), -1);
    return raised([] { throw PythonError(); });
  };
  // A null value is how CPython tells a setter that the attribute is being deleted; set_value is
  // not reached.
  auto error = outcome(nullptr);
  EXPECT_EQ(error.type, "AttributeError");
  EXPECT_EQ(error.message, "can't delete attribute");
  error = outcome(eval("'x'").get());
  EXPECT_EQ(error.type, "TypeError");
  EXPECT_EQ(error.message, "argument 'value': 'str' object cannot be interpreted as an integer");
  error = outcome(eval("-1").get());
  EXPECT_EQ(error.type, "OverflowError");
  // Still the 12 set at the start: neither the deletion nor the two failed conversions changed it.
  EXPECT_EQ(stored_value, 12u);
}

TEST(GuardedTest, CoreErrorsBecomeExceptionsAndNullResults) {
  // The return type is spelled out because a lambda that only throws would otherwise be deduced as
  // returning void. The C++ exception must come out as a null result with a Python error set,
  // since it may not unwind through the interpreter's C frames.
  PyObject* result = guarded([]() -> PyObject* { throw std::runtime_error("k=0 given"); });
  EXPECT_EQ(result, nullptr);
  const auto error = raised([] { throw PythonError(); });
  EXPECT_EQ(error.type, "ValueError");
  EXPECT_EQ(error.message, "k=0 given");
}

}  // namespace
}  // namespace ruvonex::python
