/*
 * Checks how Python values become float vectors, from the array view and its copies up to the
 * query, multi-vector and embedding conversions built for callers. Most tests are tables: a Python
 * expression is evaluated, converted, and the result compared as text. The helpers show and
 * converted produce that text, so one expected string can stand for either a value or a Python
 * error. The expressions use np, which must be defined where eval runs them.
 */
#include "python/src/numpy_arrays.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python/src/conversions.h"
#include "python/src/extract.h"
#include "python/src/python_testing.h"

namespace ruvonex::python {
namespace {

using testing::eval;
using testing::exec;
using testing::raised;

// Prints nested vectors by calling itself until it reaches floats, so {{1, 2}, {3}} becomes
// "[[1.0,2.0],[3.0]]". There are no spaces after the commas, and the expected strings in the
// tables rely on that.
template <typename T>
std::string show(const std::vector<T>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ",";
    // The branch must be chosen at compile time: show(values[i]) would not compile for a float.
    if constexpr (std::is_same_v<T, float>) {
      text += types::JsonValue(static_cast<double>(values[i])).dump();
    } else {
      text += show(values[i]);
    }
  }
  return text + "]";
}

// The outcome of a conversion of a Python expression: the converted value
// shown, or "Type: message".
template <typename Convert>
std::string converted(const std::string& python, Convert convert) {
  PyRef object = eval(python);
  std::string text;
  // The conversion runs inside raised, which hands back the error's type and message; an empty
  // type means that text was filled in.
  const auto error = raised([&] { text = show(convert(object.get())); });
  return error.type.empty() ? text : error.type + ": " + error.message;
}

// A view is given for each layout, strided ones included, but not for another rank, dtype or byte
// order. Taking every second column of a 4 × 6 array leaves gaps between the values, so it is
// neither row- nor column-major. The '>f4' case expects a little-endian machine, where that dtype
// is not native.
TEST(Float32ArrayViewTest, LayoutAndDtype) {
  const struct {
    const char* python;
    int ndim;
    const char* expected;  // layout, or "none" when not a float32 array of that rank
  } cases[] = {
      {"np.zeros((2, 3), np.float32)", 2, "row"},
      {"np.asfortranarray(np.zeros((2, 3), np.float32))", 2, "column"},
      {"np.zeros((4, 6), np.float32)[:, ::2]", 2, "strided"},
      {"np.zeros(5, np.float32)[::2]", 1, "strided"},
      {"np.zeros(5, np.float32)", 1, "row"},
      {"np.zeros(5, np.float32)", 2, "none"},
      {"np.zeros((2, 3), np.float64)", 2, "none"},
      {"np.zeros(3, '>f4')", 1, "none"},
      {"[1.0, 2.0]", 1, "none"},
  };
  for (const auto& c : cases) {
    PyRef object = eval(c.python);
    const auto view = numpy::float32_array_view(object.get(), c.ndim);
    const char* layout = !view                                        ? "none"
                         : view->layout == numpy::Layout::RowMajor    ? "row"
                         : view->layout == numpy::Layout::ColumnMajor ? "column"
                                                                      : "strided";
    EXPECT_STREQ(layout, c.expected) << c.python;
  }
}

// The 2 × 3 column-major array lies in memory as 0, 3, 1, 4, 2, 5 and must come out as 0 to 5. The
// wide and the tall shape together would expose a mix-up of rows and cols in the index. An array
// with a zero extent still has a view, and its copy is empty.
TEST(CopyMatrixTest, RowsOneAfterAnotherWhateverTheMemoryOrder) {
  const struct {
    const char* python;
    const char* expected;
  } cases[] = {
      {"np.arange(6, dtype=np.float32).reshape(2, 3)", "[0.0,1.0,2.0,3.0,4.0,5.0]"},
      {"np.asfortranarray(np.arange(6, dtype=np.float32).reshape(2, 3))",
       "[0.0,1.0,2.0,3.0,4.0,5.0]"},
      {"np.asfortranarray(np.arange(6, dtype=np.float32).reshape(3, 2))",
       "[0.0,1.0,2.0,3.0,4.0,5.0]"},
      {"np.zeros((0, 3), np.float32)", "[]"},
      {"np.zeros((2, 0), np.float32)", "[]"},
  };
  for (const auto& c : cases) {
    PyRef object = eval(c.python);
    const auto view = numpy::float32_array_view(object.get(), 2);
    ASSERT_TRUE(view) << c.python;
    EXPECT_EQ(show(numpy::copy_matrix(*view)), c.expected) << c.python;
  }
}

// A float64 array gets no float32 view but is still accepted as a query. A strided float32 array
// is refused with its own message, not read element by element. A str is refused although Python
// can iterate over it.
TEST(ExtractQueryVectorTest, ArraysAndSequences) {
  const struct {
    const char* python;
    const char* expected;
  } cases[] = {
      {"np.array([1, 2.5], np.float32)", "[1.0,2.5]"},
      {"np.array([1, 2.5], np.float64)", "[1.0,2.5]"},
      {"(1, 2)", "[1.0,2.0]"},
      {"[]", "[]"},
      {"np.arange(6, dtype=np.float32)[::2]",
       "ValueError: Invalid numpy array: The given array is not contiguous"},
      {"'1,2'", "ValueError: query must be a list of floats or 1D numpy array (dtype=float32)"},
      {"[1, 'a']", "ValueError: query must be a list of floats or 1D numpy array (dtype=float32)"},
      {"7", "ValueError: query must be a list of floats or 1D numpy array (dtype=float32)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(converted(c.python, conversions::extract_query_vector), c.expected) << c.python;
  }
}

// The outer value must be a list or a 2-D float32 array, while the rows in a list may also be
// tuples or arrays and may differ in length. Two rows of no columns stay two empty rows, whereas
// no rows give an empty result. A bad row raises a TypeError, a bad outer value a ValueError.
TEST(ExtractMultiVectorQueryTest, RowsInRowOrderWhateverTheMemoryOrder) {
  const struct {
    const char* python;
    const char* expected;
  } cases[] = {
      {"np.arange(6, dtype=np.float32).reshape(2, 3)", "[[0.0,1.0,2.0],[3.0,4.0,5.0]]"},
      {"np.asfortranarray(np.arange(6, dtype=np.float32).reshape(2, 3))",
       "[[0.0,1.0,2.0],[3.0,4.0,5.0]]"},
      {"np.zeros((0, 3), np.float32)", "[]"},
      {"np.zeros((2, 0), np.float32)", "[[],[]]"},
      {"[[1, 2], (3,), np.array([4], np.float32)]", "[[1.0,2.0],[3.0],[4.0]]"},
      {"[]", "[]"},
      {"np.arange(12, dtype=np.float32).reshape(3, 4)[:, ::2]",
       "ValueError: 2D array must be contiguous"},
      {"([1.0],)", "ValueError: multi-vector query must be a 2D numpy array or list of lists"},
      {"np.zeros((2, 3), np.float64)",
       "ValueError: multi-vector query must be a 2D numpy array or list of lists"},
      {"[[1.0], 'ab']", "TypeError: a str cannot be read as a list"},
      {"[[1.0], 2]", "TypeError: expected a sequence, got int"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(converted(c.python, conversions::extract_multi_vector_query), c.expected)
        << c.python;
  }
}

TEST(CallEmbeddingFnTest, ArraysListsAndErrors) {
  // returning builds a function that logs the texts of each call in embed.calls and answers with a
  // fixed value, or with value(texts) when value is callable. raising stands for user code that
  // fails.
  exec(R"(
def returning(value):
    calls = []
    def embed(texts):
        calls.append(list(texts))
        return value(texts) if callable(value) else value
    embed.calls = calls
    return embed
def raising(texts):
    raise KeyError('boom')
)");
  const std::vector<std::string> three = {"a", "b", "c"};
  const struct {
    const char* function;
    std::size_t documents;
    const char* expected;
  } cases[] = {
      {"returning(lambda t: np.arange(len(t) * 2, dtype=np.float32).reshape(len(t), 2))", 3,
       "[[0.0,1.0],[2.0,3.0],[4.0,5.0]]"},
      {"returning(np.asfortranarray(np.arange(6, dtype=np.float32).reshape(3, 2)))", 3,
       "[[0.0,1.0],[2.0,3.0],[4.0,5.0]]"},
      {"returning(np.ones((3, 2), np.float64))", 3, "[[1.0,1.0],[1.0,1.0],[1.0,1.0]]"},
      {"returning([[1], (2,), [3]])", 3, "[[1.0],[2.0],[3.0]]"},
      {"returning(np.zeros((3, 8), np.float32))", 2,
       "ValueError: embedding_fn returned 3 vectors for 2 documents"},
      {"returning([[1.0]])", 2, "ValueError: embedding_fn returned 1 vectors for 2 documents"},
      {"returning(np.zeros((3, 8), np.float32)[:, ::2])", 3,
       "ValueError: embedding_fn returned non-contiguous array"},
      {"returning('abc')", 3,
       "ValueError: embedding_fn must return a 2D numpy array or list of lists of floats"},
      {"returning(np.zeros(3, np.float32))", 3,
       "ValueError: embedding_fn must return a 2D numpy array or list of lists of floats"},
      {"raising", 3, "KeyError: 'boom'"},
      {"5", 3, "TypeError: 'int' object is not callable"},
  };
  for (const auto& c : cases) {
    PyRef function = eval(c.function);
    // Passes only the first c.documents texts, so a case can return too many or too few vectors
    // for them.
    const std::vector<std::string> documents(three.begin(), three.begin() + c.documents);
    std::string text;
    const auto error = raised(
        [&] { text = show(conversions::call_embedding_fn(function.get(), documents)); });
    EXPECT_EQ(error.type.empty() ? text : error.type + ": " + error.message, c.expected)
        << c.function;
  }
  // Two vectors for two texts pass the count check. The log then shows that the function was
  // called once, with both texts in one list, and that the non-ASCII text arrived intact.
  PyRef embed = eval("returning([[0.0], [0.0]])");
  conversions::call_embedding_fn(embed.get(), std::vector<std::string>{"x", "é"});
  EXPECT_EQ(testing::str(PyObject_GetAttrString(embed.get(), "calls")), "[['x', 'é']]");
}

TEST(ExtractFloatListTest, ContiguousArrayIsCopiedAtOnce) {
  PyRef array = eval("np.arange(4, dtype=np.float32)");
  EXPECT_EQ(extract_float_list(array.get()), (std::vector<float>{0, 1, 2, 3}));
  // The copy does not alias the array.
  std::vector<float> copy = extract_float_list(array.get());
  exec("_a = None");
  // Writing to the copy must leave the array as it was, which the second extraction confirms.
  copy[0] = 9;
  EXPECT_EQ(show(extract_float_list(array.get())), "[0.0,1.0,2.0,3.0]");
}

}  // namespace
}  // namespace ruvonex::python
