/*
 * Runs documents through the writer and checks what the readers find in the resulting bytes. The
 * usual path is to build a schema, then new_writer, add_document, serialize and open, and to
 * compare column names or the values of a row. Writer and readers get the same schema, because
 * names are resolved by it. expect_invalid_argument covers the failures, down to the exact
 * message. The last test swaps hand-picked values for seeded random documents and a model of each
 * row.
 */
#include "scrivel/fastfield/fast_fields_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "scrivel/columnar/columnar_serializer.h"
#include "scrivel/fastfield/fast_field_readers.h"
#include "scrivel/schema/document/default_document.h"
#include "scrivel/schema/document/owned_value.h"

namespace scrivel::fastfield::fast_fields_writer_test {
namespace {

using columnar::ColumnType;
using common::DateTime;
using common::DateTimePrecision;
using error::ErrorKind;
using error::ScrivelError;
using schema::Field;
using schema::FieldEntry;
using schema::FieldType;
using schema::document::CompactDoc;
using schema::document::OwnedValue;
using Buf = std::vector<std::uint8_t>;

// Members keep the order in which they are written. That order shows in the results when two
// members end up in the same column.
OwnedValue obj(std::vector<std::pair<std::string, OwnedValue>> members) {
  return OwnedValue::object(std::move(members));
}
// Braced elements are copied into the vector before the move. This is fine for small values; the
// deep nesting test builds its arrays another way.
OwnedValue arr(std::vector<OwnedValue> elements) { return OwnedValue::array(std::move(elements)); }

// Returned by value, so nothing refers to the temporary options after the call.
schema::NumericOptions fast_numeric() { return std::move(schema::NumericOptions().set_fast()); }

schema::JsonObjectOptions fast_json(bool expand_dots = false) {
  schema::JsonObjectOptions o;
  o.set_fast_options(schema::FastFieldTextOptions::is_enabled(true))
      .set_expand_dots_enabled(expand_dots);
  return o;
}

// Uses a default tokenizer manager; the text test relies on it knowing "raw" and "default".
FastFieldsWriter new_writer(const schema::Schema& schema) {
  return FastFieldsWriter::from_schema_and_tokenizer_manager(schema, tokenizer::TokenizerManager());
}

// Takes the writer by value because serializing uses it up; callers hand theirs over with
// std::move. The sink writes into out, which has to outlive it.
Buf serialize(FastFieldsWriter w) {
  Buf out;
  common::VecWriter sink(&out);
  std::move(w).serialize(&sink);
  return out;
}

FastFieldReaders open(Buf file, const schema::Schema& schema) {
  return FastFieldReaders::open(common::FileSlice::from_vec(std::move(file)), schema);
}

// Gives one "name:Type" entry per column, in the order of the file's directory. The handles are
// not opened, so this says nothing about the column data.
std::vector<std::string> column_names(const FastFieldReaders& readers) {
  std::vector<std::string> names;
  for (const auto& [name, handle] : readers.columnar().iter_columns()) {
    names.push_back(name + ":" + std::string(columnar::column_type_name(handle.column_type())));
  }
  return names;
}

// The message has to match in full. ADD_FAILURE does not throw a ScrivelError, so it is not caught
// below, and an exception of another type escapes and fails the test.
void expect_invalid_argument(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no error, expected " << message;
  } catch (const ScrivelError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument) << e.what();
    EXPECT_EQ(e.text(), message);
  }
}

TEST(FastFieldsWriter, WithoutFastFieldsWritesTheEmptyFileForEveryDocumentCount) {
  schema::SchemaBuilder builder;
  // Stored is not fast: this field and "n" both get no column.
  const Field title = builder.add_text_field("title", schema::TextOptions().set_stored());
  builder.add_field(FieldEntry("n", FieldType::u64(schema::NumericOptions())));
  const schema::Schema schema = builder.build();
  for (const std::uint32_t n : {0u, 1u, 7u}) {
    FastFieldsWriter w = new_writer(schema);
    for (std::uint32_t d = 0; d < n; ++d) {
      CompactDoc doc;
      // The value is skipped because its field is not fast, but the document still counts as a
      // row.
      doc.add_field_value(title, "some words here");
      w.add_document(doc);
    }
    EXPECT_EQ(w.num_docs(), n);
    Buf expected;
    common::VecWriter sink(&expected);
    // The reference file is made by the serializer directly, with n rows and no columns.
    columnar::ColumnarSerializer(&sink).finalize(n);
    const Buf file = serialize(std::move(w));
    // The size is the same for 0, 1 and 7 documents, so the row count takes a fixed number of
    // bytes.
    EXPECT_EQ(file.size(), 52u);
    EXPECT_EQ(file, expected) << n;
  }
}

TEST(FastFieldsWriter, DeclaresAColumnForEveryFastFieldButJson) {
  schema::SchemaBuilder builder;
  builder.add_field(FieldEntry("u", FieldType::u64(fast_numeric())));
  builder.add_field(FieldEntry("i", FieldType::i64(fast_numeric())));
  builder.add_field(FieldEntry("f", FieldType::f64(fast_numeric())));
  builder.add_field(FieldEntry("b", FieldType::boolean(fast_numeric())));
  builder.add_field(FieldEntry("d", FieldType::date(std::move(schema::DateOptions().set_fast()))));
  // Facet options have no fast switch set here, yet "h" is expected among the columns as Str.
  builder.add_field(FieldEntry("h", FieldType::facet(schema::FacetOptions())));
  builder.add_field(
      FieldEntry("y", FieldType::bytes(std::move(schema::BytesOptions().set_fast()))));
  builder.add_text_field("t", schema::TextOptions().set_fast());
  builder.add_field(
      FieldEntry("p", FieldType::ip_addr(std::move(schema::IpAddrOptions().set_fast()))));
  builder.add_field(FieldEntry("j", FieldType::json_object(fast_json())));
  builder.add_field(FieldEntry("slow", FieldType::u64(schema::NumericOptions())));
  const schema::Schema schema = builder.build();
  // No document is added, so each column found must come from the declarations made at
  // construction.
  const FastFieldReaders readers = open(serialize(new_writer(schema)), schema);
  // Sorted by name, not in schema order: "u" was added first and comes near the end. "j" is
  // missing because JSON fields declare nothing, "slow" because it is not fast.
  EXPECT_EQ(column_names(readers),
            (std::vector<std::string>{"b:Bool", "d:DateTime", "f:F64", "h:Str", "i:I64", "p:IpAddr",
                                      "t:Str", "u:U64", "y:Bytes"}));
  EXPECT_EQ(readers.columnar().num_docs(), 0u);
}

TEST(FastFieldsWriter, TruncatesDatesToTheFieldPrecisionTowardZero) {
  struct Case {
    DateTimePrecision precision;
    // Both are nanoseconds since the epoch.
    std::int64_t in, out;
  };
  // The negative inputs matter most: -1.5 s at Seconds becomes -1 s, where rounding down would
  // give -2 s. At Nanoseconds the value must pass unchanged.
  const Case cases[] = {
      {DateTimePrecision::Seconds, 1'500'000'000, 1'000'000'000},
      {DateTimePrecision::Seconds, -1'500'000'000, -1'000'000'000},
      {DateTimePrecision::Milliseconds, 1'234'567'891, 1'234'000'000},
      {DateTimePrecision::Microseconds, -1'234'567'891, -1'234'567'000},
      {DateTimePrecision::Nanoseconds, -1'234'567'891, -1'234'567'891},
  };
  for (const Case& c : cases) {
    schema::SchemaBuilder builder;
    const Field d = builder.add_field(FieldEntry(
        "d",
        FieldType::date(std::move(schema::DateOptions().set_fast().set_precision(c.precision)))));
    const schema::Schema schema = builder.build();
    FastFieldsWriter w = new_writer(schema);
    CompactDoc doc;
    doc.add_field_value(d, OwnedValue::date(DateTime::from_timestamp_nanos(c.in)));
    w.add_document(doc);
    // The readers object is destroyed at the end of this statement, so the column has to keep its
    // own data alive for the check below.
    const auto column = open(serialize(std::move(w)), schema).column_opt<DateTime>("d");
    ASSERT_TRUE(column);
    EXPECT_EQ(column->first(0), DateTime::from_timestamp_nanos(c.out)) << c.in;
  }
}

TEST(FastFieldsWriter, TextIsSplitByTheFastTokenizer) {
  schema::SchemaBuilder builder;
  // "raw" yields the whole text as one token, so the result equals that of "plain", which has no
  // tokenizer at all.
  const Field raw =
      builder.add_text_field("raw", schema::TextOptions().set_fast(schema::TokenizerName("raw")));
  const Field words = builder.add_text_field(
      "words", schema::TextOptions().set_fast(schema::TokenizerName("default")));
  const Field plain = builder.add_text_field("plain", schema::TextOptions().set_fast());
  const Field json = builder.add_field(
      FieldEntry("j", FieldType::json_object(std::move(schema::JsonObjectOptions().set_fast_options(
                          schema::FastFieldTextOptions::enabled_with_tokenizer(
                              schema::TokenizerName("default")))))));
  const schema::Schema schema = builder.build();
  FastFieldsWriter w = new_writer(schema);
  CompactDoc doc;
  for (const Field f : {raw, words, plain}) doc.add_field_value(f, "Red Fox Jumps");
  doc.add_field_value(json, obj({{"k", OwnedValue::str("Two Words")}}));
  // A second value for "words" in the same document. Its tokens follow those of the first value in
  // the row.
  doc.add_field_value(
      words, OwnedValue::pre_tok_str({"ignored", {{0, 1, 0, "Pre", 1}, {2, 3, 1, "Tok", 1}}}));
  w.add_document(doc);
  const FastFieldReaders readers = open(serialize(std::move(w)), schema);
  EXPECT_EQ(readers.str("raw").value().values_for_doc(0),
            (std::vector<std::string>{"Red Fox Jumps"}));
  // The first three were lowercased by the tokenizer; "Pre" and "Tok" keep their capitals because
  // ready-made tokens bypass it. "ignored" does not appear.
  EXPECT_EQ(readers.str("words").value().values_for_doc(0),
            (std::vector<std::string>{"red", "fox", "jumps", "Pre", "Tok"}));
  EXPECT_EQ(readers.str("plain").value().values_for_doc(0),
            (std::vector<std::string>{"Red Fox Jumps"}));
  // The field's tokenizer also applies to strings inside the object, here at the path j, k.
  EXPECT_EQ(readers.str("j.k").value().values_for_doc(0),
            (std::vector<std::string>{"two", "words"}));
}

TEST(FastFieldsWriter, UnknownFastTokenizerFailsConstruction) {
  // Both field types take their tokenizer through a separate branch of the constructor function,
  // so both are tried.
  for (const bool json : {false, true}) {
    schema::SchemaBuilder builder;
    // The quote inside the name shows that the message escapes it.
    const auto fast =
        schema::FastFieldTextOptions::enabled_with_tokenizer(schema::TokenizerName("no\"pe"));
    if (json) {
      builder.add_field(FieldEntry("j", FieldType::json_object(std::move(
                                            schema::JsonObjectOptions().set_fast_options(fast)))));
    } else {
      builder.add_text_field("t", schema::TextOptions().set_fast_options(fast));
    }
    const schema::Schema schema = builder.build();
    // Fails while the writer is being made, before a document is seen.
    expect_invalid_argument([&] { new_writer(schema); }, "Tokenizer \"no\\\"pe\" not found");
  }
}

// Column names under a JSON field, with and without dot expansion.
TEST(FastFieldsWriter, JsonValuesGoToTheColumnOfTheirPath) {
  schema::SchemaBuilder builder;
  // The field name itself contains a dot. It must stay a dot in the column name, since dot
  // expansion applies to the keys below the field and not to its name.
  const Field plain =
      builder.add_field(FieldEntry("j.x", FieldType::json_object(fast_json(false))));
  const Field dotted = builder.add_field(FieldEntry("e", FieldType::json_object(fast_json(true))));
  const schema::Schema schema = builder.build();
  FastFieldsWriter w = new_writer(schema);
  CompactDoc doc;
  // The path a, b is reached in two ways: by nesting (value 1) and by the key "a.b" (value 2).
  // Whether they meet in one column depends on expand_dots.
  const OwnedValue value =
      obj({{"a", obj({{"b", OwnedValue::i64(1)}})},
           {"a.b", OwnedValue::i64(2)},
           {"n", arr({OwnedValue::i64(1), OwnedValue::i64(2), OwnedValue::i64(3)})},
           {"s", OwnedValue::str("text")},
           {"z", OwnedValue()}});
  doc.add_field_value(plain, value);
  doc.add_field_value(dotted, value);
  w.add_document(doc);
  const FastFieldReaders readers = open(serialize(std::move(w)), schema);
  // "e" has one column fewer than "j.x", because there "a.b" became the path a, b. The null under
  // "z" leaves no column in either. The literals break after \x01 where the next letter is a hex
  // digit.
  EXPECT_EQ(column_names(readers), (std::vector<std::string>{"e\x01"
                                                             "a\x01"
                                                             "b:I64",
                                                             "e\x01n:I64", "e\x01s:Str",
                                                             "j.x\x01"
                                                             "a\x01"
                                                             "b:I64",
                                                             "j.x\x01"
                                                             "a.b:I64",
                                                             "j.x\x01n:I64", "j.x\x01s:Str"}));
  // Reads by the raw column name and so bypasses the name resolution of the readers. at(0) throws
  // when there is no such column.
  const auto values = [&](std::string_view column) {
    return readers.columnar().read_columns(column).at(0).open_u64_lenient().values_for_doc(0);
  };
  // The lenient reader returns u64 codes, so the expected numbers are mapped the same way.
  const std::uint64_t code_1 = common::i64_to_u64(1), code_2 = common::i64_to_u64(2),
                      code_3 = common::i64_to_u64(3);
  // Both values share this column, in the order of the members.
  EXPECT_EQ(values("e\x01"
                   "a\x01"
                   "b"),
            (std::vector<std::uint64_t>{code_1, code_2}));
  EXPECT_EQ(values("j.x\x01"
                   "a\x01"
                   "b"),
            (std::vector<std::uint64_t>{code_1}));
  EXPECT_EQ(values("j.x\x01"
                   "a.b"),
            (std::vector<std::uint64_t>{code_2}));
  // Array elements add nothing to the path: three elements are three values of one row.
  EXPECT_EQ(values("j.x\x01n"), (std::vector<std::uint64_t>{code_1, code_2, code_3}));
}

// A leaf inside k objects and arrays (the field's own object counted) is kept
// up to k = 20.
TEST(FastFieldsWriter, JsonValuesDeeperThanTwentyAreDropped) {
  schema::SchemaBuilder builder;
  const Field json = builder.add_field(FieldEntry("j", FieldType::json_object(fast_json())));
  const schema::Schema schema = builder.build();
  struct Case {
    // Counts the field's own object as level 1.
    int depth;
    bool arrays;  // the inner levels are arrays rather than objects
    bool kept;
  };
  for (const Case c : {Case{20, false, true}, Case{21, false, false}, Case{20, true, true},
                       Case{21, true, false}}) {
    OwnedValue v = OwnedValue::u64(7);
    // Starts at 1 because the object around the field's value, added below, is the missing level:
    // depth 20 wraps 19 times here and once there.
    for (int level = 1; level < c.depth; ++level)
      v = c.arrays ? arr({std::move(v)}) : obj({{"k", std::move(v)}});
    FastFieldsWriter w = new_writer(schema);
    CompactDoc doc;
    doc.add_field_value(json, obj({{"k", std::move(v)}}));
    // Too much depth raises no error; the value just goes missing. The members of the top object
    // get a remaining depth of 20 and each level takes one, so a leaf at level 20 still has 1 and
    // one at level 21 has 0.
    w.add_document(doc);
    const FastFieldReaders readers = open(serialize(std::move(w)), schema);
    // A JSON field declares no column, so a dropped value leaves the file with none. A kept one
    // makes a single column in either shape.
    EXPECT_EQ(readers.columnar().iter_columns().size(), c.kept ? 1u : 0u)
        << c.depth << " " << c.arrays;
  }
}

TEST(FastFieldsWriter, UnsupportedValuesInsideObjectsFailTheDocument) {
  schema::SchemaBuilder builder;
  const Field n = builder.add_field(FieldEntry("n", FieldType::u64(fast_numeric())));
  const Field json = builder.add_field(FieldEntry("j", FieldType::json_object(fast_json())));
  const schema::Schema schema = builder.build();
  // Each of these kinds is accepted as a value of a plain field but refused inside an object.
  const std::pair<OwnedValue, std::string> cases[] = {
      {OwnedValue::facet(schema::Facet::from_text("/a")),
       "Facet support in dynamic fields is not yet implemented"},
      {OwnedValue::bytes({1, 2}), "Bytes support in dynamic fields is not yet implemented"},
      {OwnedValue::ip_addr(schema::Ipv6Addr{}),
       "IP address support in dynamic fields is not yet implemented"},
      {OwnedValue::pre_tok_str({"x", {}}),
       "Pre-tokenized string support in dynamic fields is not yet implemented"},
  };
  for (const auto& [value, message] : cases) {
    FastFieldsWriter w = new_writer(schema);
    CompactDoc doc;
    doc.add_field_value(n, OwnedValue::u64(5));
    // The unsupported value sits behind valid ones, so "n", "ok" and the 2 in the array are
    // already recorded when the error is thrown.
    doc.add_field_value(
        json, obj({{"ok", OwnedValue::u64(1)}, {"bad", arr({OwnedValue::u64(2), value})}}));
    expect_invalid_argument([&] { w.add_document(doc); }, message);
    EXPECT_EQ(w.num_docs(), 0u);
    // What came before the failing value stays recorded for document 0.
    CompactDoc next;
    // The count did not move, so this document takes id 0 again and its 6 joins the earlier 5 in
    // the same row.
    next.add_field_value(n, OwnedValue::u64(6));
    w.add_document(next);
    const FastFieldReaders readers = open(serialize(std::move(w)), schema);
    EXPECT_EQ(readers.column_opt<std::uint64_t>("n").value().values_for_doc(0),
              (std::vector<std::uint64_t>{5, 6}));
    // The 1 was given as u64, but no type was declared for this path, and the column comes out as
    // I64.
    EXPECT_EQ(readers.column_opt<std::int64_t>("j.ok").value().values_for_doc(0),
              (std::vector<std::int64_t>{1}));
  }
}

// Arrays outside objects are walked recursively; a value nested past the
// document model's limit is refused with an error instead of exhausting the
// stack.
TEST(FastFieldsWriter, TopLevelArraysDeeperThanTheDocumentLimitFail) {
  schema::SchemaBuilder builder;
  const Field n = builder.add_field(FieldEntry("n", FieldType::u64(fast_numeric())));
  const schema::Schema schema = builder.build();
  // Wraps a number in the given count of arrays.
  const auto nested = [](std::size_t depth) {
    OwnedValue v = OwnedValue::u64(9);
    for (std::size_t i = 0; i < depth; ++i) {
      OwnedValue::Array wrapper;  // moved in: an initializer list would copy the whole tree
      wrapper.push_back(std::move(v));
      v = OwnedValue::array(std::move(wrapper));
    }
    return v;
  };
  FastFieldsWriter w = new_writer(schema);
  // The largest depth allowed: the outermost array has nesting 0 and the innermost 127, so each
  // passes the check, and the leaf inside is recorded. One more array would be entered at nesting
  // 128, which is refused.
  w.add_doc_value(0, n, nested(schema::document::MAX_VALUE_NESTING));
  expect_invalid_argument(
      [&] { w.add_doc_value(0, n, nested(schema::document::MAX_VALUE_NESTING + 1)); },
      "fast field values nest deeper than 128 arrays");
  // Far past the limit the same error comes at the same depth, so the remaining levels are not
  // walked. The writer is reused after the earlier failure.
  expect_invalid_argument([&] { w.add_doc_value(0, n, nested(5000)); },
                          "fast field values nest deeper than 128 arrays");
}

// Random documents over every field type, written and read back by field
// name, against a per-document model of the expected values.
TEST(FastFieldsWriter, RandomDocumentsRoundTripThroughTheReaders) {
  schema::SchemaBuilder builder;
  const Field u = builder.add_field(FieldEntry("u", FieldType::u64(fast_numeric())));
  const Field i = builder.add_field(FieldEntry("i", FieldType::i64(fast_numeric())));
  const Field f = builder.add_field(FieldEntry("f", FieldType::f64(fast_numeric())));
  const Field b = builder.add_field(FieldEntry("b", FieldType::boolean(fast_numeric())));
  // Milliseconds differs from the Seconds that the writer fills in for each field at first, so a
  // precision that was not taken over from the schema would show.
  const Field d = builder.add_field(FieldEntry(
      "d", FieldType::date(std::move(
               schema::DateOptions().set_fast().set_precision(DateTimePrecision::Milliseconds)))));
  const Field h = builder.add_field(FieldEntry("h", FieldType::facet(schema::FacetOptions())));
  const Field y = builder.add_field(
      FieldEntry("y", FieldType::bytes(std::move(schema::BytesOptions().set_fast()))));
  const Field t = builder.add_text_field("t", schema::TextOptions().set_fast());
  const Field p = builder.add_field(
      FieldEntry("p", FieldType::ip_addr(std::move(schema::IpAddrOptions().set_fast()))));
  const Field j = builder.add_field(FieldEntry("j", FieldType::json_object(fast_json(true))));
  const schema::Schema schema = builder.build();

  // Fixed seeds make the runs repeatable; the seed is part of the trace, so a failing one can be
  // found again.
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    // Gives 0 to n - 1; n must not be 0.
    const auto pick = [&](std::uint64_t n) { return rng() % n; };
    // Between 50 and 299 documents.
    const std::uint32_t num_docs = 50 + static_cast<std::uint32_t>(pick(250));
    // The values expected in one row, one vector per column. ja and jbc stand for the columns j.a
    // and j.b.c.
    struct Row {
      std::vector<std::uint64_t> u;
      std::vector<std::int64_t> i, ja, jbc;
      std::vector<double> f;
      std::vector<bool> b;
      std::vector<DateTime> d;
      std::vector<std::string> h, t;
      std::vector<std::vector<std::uint8_t>> y;
      std::vector<columnar::Ipv6Addr> p;
    };
    std::vector<Row> model(num_docs);
    FastFieldsWriter w = new_writer(schema);
    // Each value goes into the model and the document together, so the two cannot drift apart.
    for (Row& row : model) {
      CompactDoc doc;
      // Most fields get 0..2 values, some documents many.
      const auto count = [&] { return pick(8) == 0 ? pick(6) : pick(3); };
      // Tests k before lowering it, so a count of 0 skips the loop and leaves the row without a
      // value for this field.
      for (auto k = count(); k--;) {
        // The random shift of 0 to 63 bits spreads the sizes from full 64-bit numbers down to
        // single bits.
        row.u.push_back(rng() >> pick(64));
        doc.add_field_value(u, OwnedValue::u64(row.u.back()));
      }
      for (auto k = count(); k--;) {
        // Shifting a signed number keeps its sign, so small and large values of both signs occur.
        row.i.push_back(static_cast<std::int64_t>(rng()) >> pick(64));
        doc.add_field_value(i, OwnedValue::i64(row.i.back()));
      }
      for (auto k = count(); k--;) {
        // At most 44 bits remain, and dividing by 1024 just moves the exponent, so each value is
        // exact in a double and can be compared with ==.
        row.f.push_back(static_cast<double>(static_cast<std::int64_t>(rng() >> 20)) / 1024.0);
        doc.add_field_value(f, OwnedValue::f64(row.f.back()));
      }
      for (auto k = count(); k--;) {
        row.b.push_back(pick(2) == 1);
        doc.add_field_value(b, OwnedValue::boolean(row.b.back()));
      }
      for (auto k = count(); k--;) {
        // The shift leaves 0 to 2^60 - 1; taking off 2^59 centres the range on the epoch, so about
        // half of the dates are negative.
        const std::int64_t ns = static_cast<std::int64_t>(rng() >> 4) - (std::int64_t{1} << 59);
        row.d.push_back(
            DateTime::from_timestamp_nanos(ns).truncate(DateTimePrecision::Milliseconds));
        // The document gets the full nanoseconds and the model the cut value, so the writer itself
        // has to do the truncation.
        doc.add_field_value(d, OwnedValue::date(DateTime::from_timestamp_nanos(ns)));
      }
      for (auto k = count(); k--;) {
        // There are 4 x 9 = 36 possible facets, such as "/c1/s4", so the same one turns up in many
        // rows.
        const schema::Facet facet = schema::Facet::from_text(std::string("/c")
                                                                 .append(std::to_string(pick(4)))
                                                                 .append("/s")
                                                                 .append(std::to_string(pick(9))));
        // The column holds the encoded form of a facet and not its "/" text, so the model keeps
        // that form too.
        row.h.push_back(facet.encoded_str());
        doc.add_field_value(h, OwnedValue::facet(facet));
      }
      for (auto k = count(); k--;) {
        // 0 to 3 copies of one byte. An empty string is a value here and must not be confused with
        // a missing one.
        row.y.push_back(std::vector<std::uint8_t>(pick(4), static_cast<std::uint8_t>(pick(256))));
        doc.add_field_value(y, OwnedValue::bytes(row.y.back()));
      }
      for (auto k = count(); k--;) {
        // Drawn from 50 words, so duplicates are common; they must all come back, in document
        // order.
        row.t.push_back(std::string("w").append(std::to_string(pick(50))));
        doc.add_field_value(t, OwnedValue::str(row.t.back()));
      }
      for (auto k = count(); k--;) {
        // The braces zero the octets that are not set below. Addresses differ in the last octet
        // alone.
        schema::Ipv6Addr ip{};
        ip[10] = ip[11] = 0xFF;
        ip[12] = 10;
        ip[15] = static_cast<std::uint8_t>(pick(256));
        row.p.push_back(columnar::Ipv6Addr{ip});
        doc.add_field_value(p, OwnedValue::ip_addr(ip));
      }
      for (auto k = count(); k--;) {
        // "b.c" is expanded into the path b, c.
        OwnedValue::Object members;
        // From -500 to 499. When a document has several objects, their values line up in this one
        // column in the order added.
        row.ja.push_back(static_cast<std::int64_t>(pick(1000)) - 500);
        members.emplace_back("a", OwnedValue::i64(row.ja.back()));
        // About half of the objects lack this member, so j.a and j.b.c have different numbers of
        // values in a row.
        if (pick(2) == 0) {
          row.jbc.push_back(static_cast<std::int64_t>(pick(1000)) - 500);
          members.emplace_back("b.c", OwnedValue::i64(row.jbc.back()));
        }
        doc.add_field_value(j, OwnedValue::object(std::move(members)));
      }
      std::sort(row.h.begin(), row.h.end());  // facet values are sorted within a row
      w.add_document(doc);
    }
    // The checks by row below make sense only if the counts agree, hence ASSERT here and for the
    // reopened file.
    ASSERT_EQ(w.num_docs(), num_docs);
    const FastFieldReaders readers = open(serialize(std::move(w)), schema);
    ASSERT_EQ(readers.columnar().num_docs(), num_docs);
    // Each getter names the expected type, so a column written with another type would come back
    // empty and be caught by the ASSERT below.
    const auto cu = readers.column_opt<std::uint64_t>("u");
    const auto ci = readers.column_opt<std::int64_t>("i");
    const auto cf = readers.column_opt<double>("f");
    const auto cb = readers.column_opt<bool>("b");
    const auto cd = readers.column_opt<DateTime>("d");
    const auto cp = readers.column_opt<columnar::Ipv6Addr>("p");
    const auto ch = readers.str("h");
    const auto ct = readers.str("t");
    const auto cy = readers.bytes("y");
    // The dots in the names are turned into the 0x01 separators of the column name by the readers.
    const auto cja = readers.column_opt<std::int64_t>("j.a");
    const auto cjbc = readers.column_opt<std::int64_t>("j.b.c");
    // The columns of plain fields exist by declaration, the two JSON columns just because some
    // document filled them. All are dereferenced below without a further check.
    ASSERT_TRUE(cu && ci && cf && cb && cd && cp && ch && ct && cy && cja && cjbc);
    for (std::uint32_t doc = 0; doc < num_docs; ++doc) {
      const Row& row = model[doc];
      SCOPED_TRACE(testing::Message() << "seed " << seed << " doc " << doc);
      // Whole rows are compared, so lost, extra or reordered values fail, and so does a value in a
      // row that should be empty.
      EXPECT_EQ(cu->values_for_doc(doc), row.u);
      EXPECT_EQ(ci->values_for_doc(doc), row.i);
      EXPECT_EQ(cf->values_for_doc(doc), row.f);
      EXPECT_EQ(cb->values_for_doc(doc), row.b);
      EXPECT_EQ(cd->values_for_doc(doc), row.d);
      EXPECT_EQ(cp->values_for_doc(doc), row.p);
      // Compared with the sorted model row, whereas text on the next line keeps the order in which
      // it was added.
      EXPECT_EQ(ch->values_for_doc(doc), row.h);
      EXPECT_EQ(ct->values_for_doc(doc), row.t);
      EXPECT_EQ(cy->values_for_doc(doc), row.y);
      EXPECT_EQ(cja->values_for_doc(doc), row.ja);
      EXPECT_EQ(cjbc->values_for_doc(doc), row.jbc);
    }
  }
}

}  // namespace
}  // namespace scrivel::fastfield::fast_fields_writer_test
