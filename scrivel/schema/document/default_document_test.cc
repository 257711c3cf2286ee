/*
 * Checks the node buffer byte by byte and then reads values back through the views and iterators.
 * Values go in through add_field_value, which writes the encoding first and appends the entry
 * last, and come out through get_first or get_all followed by as_value. The refusal tests rely on
 * that order: they catch the exception and then look at len(), which must not have grown. Every
 * test builds its own documents, so no state passes between tests.
 */
#include "scrivel/schema/document/default_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "scrivel/common/panic.h"
#include "scrivel/error/error.h"
#include "scrivel/schema/document/owned_value.h"
#include "scrivel/schema/hex_testing.h"

namespace scrivel::schema::document {
namespace {

using default_document::ValueType;
using tokenizer_api::Token;

// Wraps the number 1 in one more array per round, so the result has exactly depth containers
// around a leaf; depth 0 gives the bare number.
OwnedValue nested_arrays(std::size_t depth) {
  OwnedValue value = OwnedValue::u64(1);
  for (std::size_t i = 0; i < depth; ++i) value = OwnedValue::array({std::move(value)});
  return value;
}

// A VInt ends at the byte whose top bit is set, so a number below 128 takes one byte: the length 2
// of "ab" is 82.
TEST(CompactDocTest, NodeBufferLayout) {
  CompactDoc doc;
  doc.add_field_value(Field(0), "ab");
  // The 7 fills offsets 3 to 10 and the true takes no bytes. The list is then 02 83 (U64 at 3) and
  // 09 81 (Bool with value 1), 4 bytes in all, so its length byte 84 lands at offset 11, which
  // becomes the array's address.
  doc.add_field_value(Field(1), OwnedValue::array({OwnedValue::u64(7), OwnedValue::boolean(true)}));
  EXPECT_EQ(hex(doc.node_data()), "82 61 62 07 00 00 00 00 00 00 00 84 02 83 09 81");
  ASSERT_EQ(doc.field_values().size(), 2u);
  EXPECT_EQ(+doc.field_values()[0].field, 0);  // a copy: the member is packed
  EXPECT_EQ(doc.field_values()[0].value_addr, (ValueAddr{ValueType::Str, 0}));
  EXPECT_EQ(+doc.field_values()[1].field, 1);
  EXPECT_EQ(doc.field_values()[1].value_addr, (ValueAddr{ValueType::Array, 11}));

  auto array = doc.get_first(Field(1))->as_value();
  ASSERT_TRUE(array.is_array());
  // as_array() points at the iterator held inside the view, so the position carries over from one
  // call to the next.
  auto first = array.as_array()->next();
  auto second = array.as_array()->next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->as_value().as_u64(), 7u);
  EXPECT_EQ(second->as_value().as_bool(), true);
  EXPECT_FALSE(array.as_array()->next());

  // The key goes to offset 16 as 81 6B and the Null adds nothing. The list 01 90 00 80 names the
  // Str at 16 and then the Null, with its length byte at 18. The views taken above must not be
  // used after this add, because it changes the document.
  doc.add_field_value(Field(2), OwnedValue::object({{"k", OwnedValue()}}));
  EXPECT_EQ(hex(std::span(doc.node_data()).subspan(16)), "81 6B 84 01 90 00 80");
  EXPECT_EQ(doc.field_values()[2].value_addr, (ValueAddr{ValueType::Object, 18}));
  auto object = doc.get_first(Field(2))->as_value();
  auto entry = object.as_object()->next();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->key, "k");
  EXPECT_EQ(entry->value.as_value().as_leaf()->kind(), ReferenceValueLeaf::Kind::Null);
  EXPECT_FALSE(object.as_object()->next());
}

TEST(CompactDocTest, LeavesReadBackAsTheirOwnKindOnly) {
  const Ipv6Addr localhost{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::vector<std::uint8_t> raw{0, 255};
  CompactDoc doc;
  const std::size_t before = doc.node_data().size();
  doc.add_field_value(Field(0), OwnedValue());
  doc.add_field_value(Field(0), OwnedValue::boolean(false));
  EXPECT_EQ(doc.node_data().size(), before) << "Null and Bool live in the address alone";
  // The address is stored as a number with its lowest byte first, so the final 1 of localhost
  // comes out in front.
  doc.add_field_value(Field(1), OwnedValue::ip_addr(localhost));
  EXPECT_EQ(hex(doc.node_data()), "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  // Negative zero has only the sign bit set, which little-endian order puts in the last byte as
  // 80.
  doc.add_field_value(Field(2), OwnedValue::f64(-0.0));
  EXPECT_EQ(hex(std::span(doc.node_data()).subspan(16)), "00 00 00 00 00 00 00 80");
  doc.add_field_value(Field(3), OwnedValue::i64(-3));
  doc.add_field_value(Field(4), OwnedValue::date(common::DateTime::from_timestamp_nanos(-5)));
  doc.add_field_value(Field(5), OwnedValue::facet(Facet::from_text("/a/b")));
  doc.add_field_value(Field(6), OwnedValue::bytes(raw));

  // Field 0 holds the Null at index 0 and the false at index 1.
  EXPECT_EQ(doc.get_all(Field(0))[1].as_value().as_bool(), false);
  EXPECT_EQ(doc.get_first(Field(1))->as_value().as_ip_addr(), localhost);
  const double zero = *doc.get_first(Field(2))->as_value().as_f64();
  // -0.0 compares equal to 0.0, so only signbit shows that the sign survived.
  EXPECT_TRUE(zero == 0.0 && std::signbit(zero));
  // A typed getter does not convert between number kinds: an I64 gives nothing as U64 or F64.
  const auto i64 = doc.get_first(Field(3))->as_value();
  EXPECT_EQ(i64.as_i64(), -3);
  EXPECT_EQ(i64.as_u64(), std::nullopt);
  EXPECT_EQ(i64.as_f64(), std::nullopt);
  EXPECT_EQ(doc.get_first(Field(4))->as_value().as_datetime(), common::DateTime::from_timestamp_nanos(-5));
  const auto facet = doc.get_first(Field(5))->as_value();
  // The encoded facet separates its parts with a zero byte. The explicit length 3 keeps the
  // literal from ending after the "a".
  EXPECT_EQ(facet.as_facet(), std::string_view("a\0b", 3));
  EXPECT_EQ(facet.as_str(), std::nullopt);
  const auto bytes = doc.get_first(Field(6))->as_value().as_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin(), bytes->end()), raw);
}

TEST(CompactDocTest, PreTokenizedStringIsKeptAsJson) {
  PreTokenizedString pre{"hi", {Token{0, 2, 0, "hi", 1}}};
  CompactDoc doc;
  doc.add_field_value(Field(0), OwnedValue::pre_tok_str(pre));
  // Skipping one byte drops the length VInt, which holds only while the JSON is shorter than 128
  // bytes.
  const std::string json(doc.node_data().begin() + 1, doc.node_data().end());
  EXPECT_EQ(json, pre.to_json());
  EXPECT_EQ(doc.get_first(Field(0))->as_value().into_pre_tokenized_text(), pre);

  // Text that is not UTF-8 has no JSON form.
  const PreTokenizedString broken{"\xFF", {}};
  // This failure arrives as a Panic, unlike the ScrivelError thrown for a plain string, key or
  // facet that is not UTF-8.
  try {
    doc.add_field_value(Field(1), OwnedValue::pre_tok_str(broken));
    FAIL() << "stored text that is not UTF-8";
  } catch (const common::Panic& e) {
    EXPECT_STREQ(e.what(), "Failed to dump PreTokenizedString to json.");
  }
  EXPECT_EQ(doc.len(), 1u);
}

TEST(CompactDocTest, FieldsKeepInsertionOrder) {
  CompactDoc doc;
  doc.add_field_value(Field(3), "a");
  doc.add_field_value(Field(1), "x");
  doc.add_field_value(Field(3), "b");
  // A field without entries gives an empty optional or an empty vector, not an error.
  EXPECT_FALSE(doc.get_first(Field(2)));
  EXPECT_TRUE(doc.get_all(Field(2)).empty());
  const auto values = doc.get_all(Field(3));
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].as_value().as_str(), "a");
  EXPECT_EQ(values[1].as_value().as_str(), "b");
  const auto all = doc.iter_fields_and_values();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].first, Field(1));
  EXPECT_EQ(all[1].second.as_value().as_str(), "x");
}

TEST(CompactDocTest, FieldNumberLimit) {
  CompactDoc doc;
  // Field ids are stored in 16 bits, so 65535 is the largest that fits. The id is checked before
  // the value is encoded, so a refused field leaves the node buffer untouched.
  doc.add_field_value(Field(65535), "ok");
  try {
    doc.add_field_value(Field(65536), "no");
    FAIL() << "accepted field 65536";
  } catch (const common::Panic& e) {
    EXPECT_STREQ(e.what(), "support only up to u16::MAX field ids");
  }
  EXPECT_EQ(doc.len(), 1u);
}

TEST(CompactDocTest, NestingLimit) {
  CompactDoc doc;
  // The outermost array is at depth 0, so with MAX_VALUE_NESTING arrays the innermost is at the
  // limit minus one and passes. The number inside sits at the limit itself, but leaves return
  // before the depth check. One array more puts a container at the limit, and that throws.
  doc.add_field_value(Field(0), nested_arrays(MAX_VALUE_NESTING));
  EXPECT_EQ(doc.len(), 1u);
  try {
    doc.add_field_value(Field(0), nested_arrays(MAX_VALUE_NESTING + 1));
    FAIL() << "accepted a value nested too deep";
  } catch (const error::ScrivelError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::InvalidArgument);
  }
  EXPECT_EQ(doc.len(), 1u) << "a refused value adds no entry";
}

TEST(CompactDocTest, TextThatIsNotUtf8IsRefused) {
  // In UTF-8 the byte E9 opens a three-byte sequence, and here nothing follows it.
  const std::string bad = "caf\xe9";  // Latin-1, as stray bytes in real corpora are
  CompactDoc doc;
  // Any exception other than ScrivelError escapes the helper and fails the test, so a Panic would
  // not count as a refusal.
  const auto refused = [&](const auto& add) {
    try {
      add();
      return false;
    } catch (const error::ScrivelError& e) {
      return e.kind() == error::ErrorKind::InvalidArgument;
    }
  };
  EXPECT_TRUE(refused([&] { doc.add_field_value(Field(0), std::string_view(bad)); }));
  EXPECT_TRUE(refused([&] { doc.add_field_value(Field(0), OwnedValue::str(bad)); }));
  // The 1 is encoded before the bad string is reached, so this covers a failure halfway through a
  // list.
  EXPECT_TRUE(refused([&] {
    doc.add_field_value(Field(0), OwnedValue::array({OwnedValue::u64(1), OwnedValue::str(bad)}));
  }));
  // The key is encoded before its value, so the bad key stops the object first.
  EXPECT_TRUE(refused([&] { doc.add_field_value(Field(0), OwnedValue::object({{bad, OwnedValue::u64(1)}})); }));
  EXPECT_EQ(doc.len(), 0u) << "a refused value adds no entry";
  doc.add_field_value(Field(0), std::string_view("caf\xc3\xa9"));
  EXPECT_EQ(doc.len(), 1u);
}

// Addresses are offsets into one document's own buffer, so a copy has to walk the source value and
// encode it again. The keys come back as "b", "a", showing that copying does not sort them.
TEST(CompactDocTest, CopiesValuesOfAnotherDocument) {
  CompactDoc source;
  source.add_field_value(
      Field(0), OwnedValue::object({{"b", OwnedValue::array({OwnedValue::str("x")})}, {"a", OwnedValue::i64(2)}}));
  CompactDoc copy;
  copy.add_field_value(Field(5), *source.get_first(Field(0)));
  auto object = copy.get_first(Field(5))->as_value();
  auto b = object.as_object()->next();
  auto a = object.as_object()->next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->key, "b");
  EXPECT_EQ(b->value.as_value().as_array()->next()->as_value().as_str(), "x");
  EXPECT_EQ(a->key, "a");
  EXPECT_EQ(a->value.as_value().as_i64(), 2);
}

TEST(CompactDocTest, UndecodableAddressEndsTheIteration) {
  // Each list is one broken address: 0D is 13, one past Array; 01 lacks the top bit that ends a
  // VInt; the last stops after its type byte.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> list;
  };
  const Case cases[] = {
      {"type id above 12", {0x0D, 0x80}},
      {"VInt without stop byte", {0x02, 0x01}},
      {"no VInt at all", {0x02}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    common::Bytes list(c.list);
    EXPECT_EQ(default_document::read_value_addr(list), std::nullopt);
    CompactDoc doc;
    CompactDocArrayIter iter(&doc, c.list);
    EXPECT_FALSE(iter.next());
  }
  // The first two bytes decode as Bool with value 1. Exactly those two are consumed, leaving the
  // stray 0D for the next call.
  std::vector<std::uint8_t> ok{0x09, 0x81, 0x0D};
  common::Bytes list(ok);
  EXPECT_EQ(default_document::read_value_addr(list), (ValueAddr{ValueType::Bool, 1}));
  EXPECT_EQ(list.size(), 1u);
}

}  // namespace
}  // namespace scrivel::schema::document
