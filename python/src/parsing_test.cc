/*
 * Checks item parsing, the hand-over of embedded vectors and batch building by comparing compact
 * text forms. A table case is a Python expression and the text it should give: the expression is
 * evaluated in the embedded interpreter, parsed, and rendered by the show overloads, or rendered
 * as the exception's type and message, so one table can hold successes and errors alike. The
 * embedding and batch tests call the functions directly, since their inputs include C++ vectors.
 */
#include "python/src/parsing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python/src/python_testing.h"

namespace ruvonex::python::parsing {
namespace {

using testing::eval;
using testing::raised;
using types::JsonValue;

// Each float goes through JsonValue as a double, so whole numbers keep a fraction: {1, 2} prints
// as [1.0,2.0].
std::string show(const std::vector<float>& vector) {
  std::string text = "[";
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (i > 0) text += ",";
    text += JsonValue(static_cast<double>(vector[i])).dump();
  }
  return text + "]";
}

// The text and document parts appear only when the optional is set, which lets a case tell an
// absent field from an empty one.
std::string show(const ParsedItem& item) {
  return item.id + " " + show(item.vector) + " " + item.metadata.dump() +
         (item.text ? " text=" + *item.text : "") +
         (item.document ? " document=" + *item.document : "");
}

std::string show(const ParsedMultiVecItem& item) {
  std::string text = item.id + " [";
  for (std::size_t i = 0; i < item.vectors.size(); ++i) {
    if (i > 0) text += ",";
    text += show(item.vectors[i]);
  }
  return text + "] " + item.metadata.dump();
}

template <typename Parse>
std::string parsed(const std::string& python, Parse parse) {
  // Evaluation happens outside raised(), so a mistake in the test's own expression fails the test
  // instead of passing for a parse error.
  PyRef list = eval(python);
  std::string text;
  const auto error = raised([&] {
    for (const auto& item : parse(list.get())) {
      if (!text.empty()) text += " | ";
      text += show(item);
    }
  });
  return error.type.empty() ? text : error.type + ": " + error.message;
}

TEST(ParseBatchItemsTest, Items) {
  // The cases fix what is easy to lose: a tuple serves as a vector, None metadata becomes null and
  // not {}, unknown keys are ignored, and text is copied into the metadata only if that is an
  // object.
  const struct {
    const char* python;
    const char* expected;
  } cases[] = {
      {"[]", ""},
      {"[{'id': 'a', 'vector': [1, 2]}]", "a [1.0,2.0] {}"},
      {"[{'id': 'a', 'vector': (1,), 'metadata': None}]", "a [1.0] null"},
      {"[{'id': 'a', 'document': 'doc', 'metadata': {'k': 1}, 'other': 5}]",
       R"(a [] {"k":1} document=doc)"},
      {"[{'id': 'a', 'vector': [1], 'text': 'abc', 'metadata': {'a': 1}}]",
       R"(a [1.0] {"a":1,"text":"abc"} text=abc)"},
      {"[{'id': 'a', 'vector': [1], 'text': 'abc'}]", R"(a [1.0] {"text":"abc"} text=abc)"},
      {"[{'id': 'a', 'vector': [1], 'text': 'abc', 'metadata': [1, 2]}]", "a [1.0] [1,2] text=abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.python, parse_batch_items_with_text), c.expected) << c.python;
  }
}

TEST(ParseBatchItemsTest, ErrorTexts) {
  // Some inputs break a rule by value and others by presence. 'document': None counts as given and
  // fails as a non-string, and 'vector': None beside a document fails as having both, while alone
  // it reaches the list reader and gives a TypeError.
  const struct {
    const char* python;
    const char* expected;
  } cases[] = {
      {"[{'id': 'a', 'vector': [1]}, 5]", "ValueError: Item at index 1 must be a dict"},
      {"[{'vector': [1]}]", "ValueError: Item at index 0 missing 'id' field"},
      {"[{'id': 3, 'vector': [1]}]", "TypeError: expected str, got int"},
      {"[{'id': 'a', 'document': 5}]", "ValueError: Item 'a': 'document' must be a string"},
      {"[{'id': 'a', 'document': None}]", "ValueError: Item 'a': 'document' must be a string"},
      {"[{'id': 'a', 'vector': None, 'document': 'd'}]",
       "ValueError: Item 'a': cannot have both 'vector' and 'document' - use one or the other"},
      {"[{'id': 'a', 'vector': None}]", "TypeError: expected a sequence, got NoneType"},
      {"[{'id': 'a', 'vector': 'ab'}]", "TypeError: a str cannot be read as a list"},
      {"[{'id': 'a'}]", "ValueError: Item 'a' must have either 'vector' or 'document' field"},
      {"[{'id': 'a', 'vector': [1], 'text': 5}]", "ValueError: Item 'a': 'text' must be a string"},
      {"[{'id': 'a', 'vector': [1], 'text': 't', 'metadata': {'text': 'x'}}]",
       "ValueError: Item 'a': cannot have both 'text' field and 'metadata.text' - use one or the "
       "other"},
      {"[{'id': 'a', 'vector': [1], 'metadata': {'k': (1,)}}]",
       "ValueError: Unsupported type 'tuple' for metadata. Supported: str, int, float, bool, "
       "None, list, dict"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.python, parse_batch_items_with_text), c.expected) << c.python;
  }
}

TEST(ParseMultiVecItemsTest, ItemsAndErrors) {
  // A 'vector' key means nothing to this parser. The rows may come from a 2D array or a list of
  // lists, but a tuple around the rows is refused.
  const struct {
    const char* python;
    const char* expected;
  } cases[] = {
      {"[{'id': 'a', 'vectors': [[1], [2]], 'vector': 'ignored'}]", "a [[1.0],[2.0]] {}"},
      {"[{'id': 'a', 'vectors': np.ones((1, 2), np.float32), 'metadata': {'m': 1}}]",
       R"(a [[1.0,1.0]] {"m":1})"},
      {"[{'id': 'a'}]", "ValueError: Item 'a' missing 'vectors' field (multi-vector store)"},
      {"[{'id': 'a', 'vectors': []}]", "ValueError: Item 'a': 'vectors' must not be empty"},
      {"[{'id': 'a', 'vectors': ([1.0],)}]",
       "ValueError: multi-vector query must be a 2D numpy array or list of lists"},
      {"[[1]]", "ValueError: Item at index 0 must be a dict"},
      {"[{'vectors': [[1]]}]", "ValueError: Item at index 0 missing 'id' field"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.python, parse_multi_vec_items), c.expected) << c.python;
  }
}

TEST(EmbeddingOrderTest, DocumentsGoOutAndVectorsComeBackInListOrder) {
  // Item b has its own vector and sits between two documents, so assigning by list position would
  // overwrite its 5 and leave nothing for c.
  PyRef list = eval("[{'id': 'a', 'document': 'x'}, {'id': 'b', 'vector': [5]},"
                    " {'id': 'c', 'document': 'y'}]");
  std::vector<ParsedItem> items = parse_batch_items_with_text(list.get());
  EXPECT_EQ(documents_to_embed(items), (std::vector<std::string>{"x", "y"}));
  assign_embedded_vectors(items, {{1.0f}, {2.0f}});
  EXPECT_EQ(items[0].vector, std::vector<float>{1.0f});
  EXPECT_EQ(items[1].vector, std::vector<float>{5.0f});
  EXPECT_EQ(items[2].vector, std::vector<float>{2.0f});
}

TEST(BuildBatchTest, MetadatasShorterOrLongerThanIds) {
  // A null argument gives an empty PyRef, whose get() is null: the form build_batch takes for
  // metadata that was not given.
  const auto batch_of = [](const char* metadatas) {
    PyRef list = metadatas ? eval(metadatas) : PyRef();
    std::string text;
    for (const vector::store::BatchItem& entry :
         build_batch({"a", "b", "c"}, {{1}, {2}, {3}}, list.get())) {
      text += entry.id + show(entry.vector) + entry.metadata.dump() + " ";
    }
    return text;
  };
  EXPECT_EQ(batch_of(nullptr), "a[1.0]{} b[2.0]{} c[3.0]{} ");
  EXPECT_EQ(batch_of("[{'k': 1}]"), R"(a[1.0]{"k":1} b[2.0]{} c[3.0]{} )");
  // Elements past the number of ids are never read, not even converted.
  EXPECT_EQ(batch_of("[{}, None, {'z': 0}, (1,), (2,)]"), R"(a[1.0]{} b[2.0]null c[3.0]{"z":0} )");

  const auto error = raised([] { check_same_length(2, 1, "vectors"); });
  EXPECT_EQ(error.type, "ValueError");
  EXPECT_EQ(error.message, "ids and vectors must have same length: 2 vs 1");
  EXPECT_EQ(raised([] { check_same_length(1, 2, "documents"); }).message,
            "ids and documents must have same length: 1 vs 2");
}

}  // namespace
}  // namespace ruvonex::python::parsing
