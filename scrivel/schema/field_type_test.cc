/*
 * Checks field types, their option setters, record options, type codes and IP conversion through
 * the public accessors. The large table sends each row's field type through the same eight
 * predicates, so a row shows how one set of options turns into answers for that variant. The later
 * tests check single helpers against literal expected values. No state is shared between tests:
 * each builds its own values with chained setters, so they can run in any order.
 */
#include "scrivel/schema/field_type.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace scrivel::schema {
namespace {

// Leaves the tokenizer at its default, so the rows using it vary only in record option and field
// norms.
TextFieldIndexing indexing(IndexRecordOption record, bool fieldnorms = true) {
  return TextFieldIndexing().set_index_option(record).set_fieldnorms(fieldnorms);
}

TEST(FieldType, PredicatesByVariant) {
  struct Case {
    std::string label;
    FieldType type;
    bool indexed, fast, stored, fieldnorms;
    // Empty exactly in the rows that are not indexed; plain_record is Basic in those rows, so the
    // second accessor alone cannot tell "not indexed" from "indexed as Basic".
    std::optional<IndexRecordOption> record;  // get_index_record_option
    IndexRecordOption plain_record;           // index_record_option
    Type value_type;
  };
  using R = IndexRecordOption;
  // The field-norm rule differs by variant. The u64 row sets the flag without indexing and expects
  // false, while the bytes and ip rows do the same and expect true. Text takes norms from its
  // indexing options, but the JSON row with norms in its indexing still expects false. A facet
  // with default options already counts as indexed and fast.
  const Case cases[] = {
      {"text, not indexed", FieldType::str(TextOptions().set_stored()), false, false, true, false, std::nullopt, R::Basic,
       Type::Str},
      {"text, positions", FieldType::str(TextOptions().set_indexing_options(indexing(R::WithFreqsAndPositions))),
       true, false, false, true, R::WithFreqsAndPositions, R::WithFreqsAndPositions, Type::Str},
      {"text, no norms, fast raw",
       FieldType::str(TextOptions().set_indexing_options(indexing(R::WithFreqs, false)).set_fast("raw")), true, true,
       false, false, R::WithFreqs, R::WithFreqs, Type::Str},
      {"u64, norms without index", FieldType::u64(NumericOptions().set_fieldnorms().set_fast()), false, true, false,
       false, std::nullopt, R::Basic, Type::U64},
      {"i64, indexed with norms", FieldType::i64(NumericOptions().set_indexed().set_fieldnorms()), true, false, false,
       true, R::Basic, R::Basic, Type::I64},
      {"f64", FieldType::f64(NumericOptions().set_stored()), false, false, true, false, std::nullopt, R::Basic, Type::F64},
      {"bool", FieldType::boolean(NumericOptions().set_indexed()), true, false, false, false, R::Basic, R::Basic,
       Type::Bool},
      {"date", FieldType::date(DateOptions().set_indexed().set_fieldnorms().set_fast()), true, true, false, true,
       R::Basic, R::Basic, Type::Date},
      {"facet, not stored", FieldType::facet(FacetOptions()), true, true, false, false, R::Basic, R::Basic, Type::Facet},
      {"bytes, norms without index", FieldType::bytes(BytesOptions().set_fieldnorms()), false, false, false, true,
       std::nullopt, R::Basic, Type::Bytes},
      {"json, indexing with norms",
       FieldType::json_object(JsonObjectOptions().set_indexing_options(indexing(R::WithFreqs)).set_stored()), true,
       false, true, false, R::WithFreqs, R::WithFreqs, Type::Json},
      {"json, fast", FieldType::json_object(JsonObjectOptions().set_fast_options(FastFieldTextOptions::is_enabled(true))),
       false, true, false, false, std::nullopt, R::Basic, Type::Json},
      {"ip, norms without index", FieldType::ip_addr(IpAddrOptions().set_fieldnorms().set_fast()), false, true, false,
       true, std::nullopt, R::Basic, Type::IpAddr},
  };
  // The label is added to each failure message because all rows share these expectation lines.
  for (const Case& c : cases) {
    EXPECT_EQ(c.type.is_indexed(), c.indexed) << c.label;
    EXPECT_EQ(c.type.is_fast(), c.fast) << c.label;
    EXPECT_EQ(c.type.is_stored(), c.stored) << c.label;
    EXPECT_EQ(c.type.has_fieldnorms(), c.fieldnorms) << c.label;
    EXPECT_EQ(c.type.get_index_record_option(), c.record) << c.label;
    EXPECT_EQ(c.type.index_record_option(), c.plain_record) << c.label;
    EXPECT_EQ(c.type.value_type(), c.value_type) << c.label;
    // Derived from value_type, so the table needs no extra column and every non-JSON row also
    // checks the negative answer.
    EXPECT_EQ(c.type.is_json(), c.value_type == Type::Json) << c.label;
  }
}

TEST(FieldType, FastFieldTokenizerNames) {
  const TextOptions raw = TextOptions().set_fast("raw");
  EXPECT_TRUE(raw.is_fast());
  EXPECT_EQ(raw.get_fast_field_tokenizer_name(), "raw");
  // Enabling the column without a name gives a fast field with no tokenizer name, which is
  // distinct from a field that is not fast.
  const TextOptions plain = TextOptions().set_fast();
  EXPECT_TRUE(plain.is_fast());
  EXPECT_EQ(plain.get_fast_field_tokenizer_name(), std::nullopt);
  EXPECT_FALSE(TextOptions().is_fast());
  const JsonObjectOptions json =
      JsonObjectOptions().set_fast_options(FastFieldTextOptions::enabled_with_tokenizer("lower"));
  EXPECT_EQ(json.get_fast_field_tokenizer_name(), "lower");
  // Combining with the flag must have the same effect as set_stored(); the inner parentheses are
  // needed because member access binds tighter than "|".
  EXPECT_TRUE((TextOptions() | STORED).is_stored());
}

TEST(IndexRecordOption, DowngradeGivesTheWeaker) {
  using R = IndexRecordOption;
  const R all[] = {R::Basic, R::WithFreqs, R::WithFreqsAndPositions};
  for (const R field : all) {
    for (const R asked : all) {
      // The expected value is the numeric minimum, so this relies on the enumerators rising from
      // weakest to strongest. A field with WithFreqs (1) asked for WithFreqsAndPositions (2) gives
      // min(1, 2) = 1, WithFreqs. The two loops cover all nine pairs.
      EXPECT_EQ(field.downgrade(asked), static_cast<R::Value>(std::min<int>(field, asked)));
    }
  }
  // A bare enumerator has no member functions, so it is wrapped in the class first.
  EXPECT_FALSE(R(R::Basic).has_freq());
  EXPECT_TRUE(R(R::WithFreqs).has_freq());
  EXPECT_FALSE(R(R::WithFreqs).has_positions());
  EXPECT_TRUE(R(R::WithFreqsAndPositions).has_positions());
}

TEST(Type, CodesRoundTripAndUnknownBytesGiveNothing) {
  const std::pair<char, std::string_view> codes[] = {{'s', "Str"},   {'u', "U64"},   {'i', "I64"}, {'f', "F64"},
                                                     {'o', "Bool"},  {'d', "Date"},  {'h', "Facet"},
                                                     {'b', "Bytes"}, {'j', "Json"},  {'p', "IpAddr"}};
  for (const auto& [code, name] : codes) {
    const auto type = Type::from_code(static_cast<std::uint8_t>(code));
    // Stops the test here on an unknown code, since the lines below dereference the optional.
    ASSERT_TRUE(type.has_value()) << code;
    EXPECT_EQ(type->to_code(), static_cast<std::uint8_t>(code));
    EXPECT_EQ(type->name(), name);
  }
  // An unlisted letter and the zero byte must both give an empty result rather than some default
  // type.
  EXPECT_EQ(Type::from_code('x'), std::nullopt);
  EXPECT_EQ(Type::from_code(0), std::nullopt);
}

TEST(IpAddr, Ipv4BecomesMappedIpv6) {
  const Ipv6Addr mapped = into_ipv6_addr(std::array<std::uint8_t, 4>{1, 2, 3, 4});
  // The extra parentheses keep the commas inside the braces from being taken as macro argument
  // separators. The expected value is ten zero octets, two of 0xFF, then the four IPv4 octets.
  EXPECT_EQ(mapped, (Ipv6Addr{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4}));
  // An address already in the 16-octet form comes back unchanged, so converting twice does no
  // harm.
  EXPECT_EQ(into_ipv6_addr(mapped), mapped);
}

TEST(FieldType, DebugNamesTheVariantAndItsMembers) {
  const FieldType text = FieldType::str(TextOptions().set_indexing_options(TextFieldIndexing()).set_stored());
  // Compared as one exact string, so a change of member order, spacing or default values fails
  // here. Present indexing prints as Some(...), absent indexing as None in the JSON case below.
  EXPECT_EQ(text.debug(),
            "Str(TextOptions { indexing: Some(TextFieldIndexing { record: Basic, fieldnorms: true, tokenizer: "
            "TokenizerName(\"default\") }), stored: true, fast: IsEnabled(false), coerce: false })");
  const FieldType json = FieldType::json_object(JsonObjectOptions().set_stored(false));
  EXPECT_EQ(json.debug(),
            "JsonObject(JsonObjectOptions { stored: false, indexing: None, fast: IsEnabled(false), "
            "expand_dots_enabled: false })");
}

}  // namespace
}  // namespace scrivel::schema
