/*
 * Checks range matching at two levels: the document set that scans a 64-bit column in growing
 * windows, and the weight that turns typed bounds into column values. The lower level runs on an
 * in-memory column that counts its scans, so the tests can assert window sizes and skipped reads
 * as well as matches. The weight runs on segments built from documents; its results are compared
 * with a brute-force filter over ranks shared by the field types, then with hand-written cases for
 * limits, NaN, JSON paths and refused bounds. The random tests use fixed seeds, so a failing round
 * can be repeated.
 */
#include "scrivel/query/range_query/range_query_fastfield.h"

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scrivel/error/error.h"
#include "scrivel/query/all_query.h"
#include "scrivel/query/const_scorer.h"
#include "scrivel/query/empty_query.h"
#include "scrivel/query/range_query/fast_field_range_doc_set.h"
#include "scrivel/query/range_query/range_query_testing.h"
#include "scrivel/query/vec_scorer_testing.h"
#include "scrivel/schema/document/owned_value.h"

namespace scrivel::query::range_query::range_query_fastfield_test {
namespace {

using common::BoundKind;
using schema::Term;
using schema::document::CompactDoc;
using schema::document::OwnedValue;
using testing::ColumnSegment;
using testing::drain;
using TermBound = common::Bound<Term>;
using Bounds = common::BoundsRange<Term>;

// A full column over values held in memory.
class VecValues final : public columnar::ColumnValues<std::uint64_t> {
 public:
  // The list must not be empty, because the minimum and maximum are read through iterators into
  // it. They are taken from values_, as the parameter has been moved from by the time the body
  // runs.
  explicit VecValues(std::vector<std::uint64_t> values) : values_(std::move(values)) {
    min_ = *std::min_element(values_.begin(), values_.end());
    max_ = *std::max_element(values_.begin(), values_.end());
  }
  std::uint64_t get_val(std::uint32_t row) const override { return values_[row]; }
  // Appends to positions without clearing it, in ascending row order, with both ends of range
  // inclusive and rows.end exclusive. The rows are not clipped to the column here, so the caller
  // has to keep rows.end within num_vals().
  void get_row_ids_for_value_range(columnar::ValueRange<std::uint64_t> range, columnar::RowRange rows,
                                   std::vector<std::uint32_t>* positions) const override {
    // Counts the call and not the rows, so one window counts once whatever its length. The counter
    // can grow in a const method because only the pointer is const here, not the int behind it.
    ++*scanned_;
    for (std::uint32_t r = rows.start; r < rows.end; ++r) {
      if (values_[r] >= range.start && values_[r] <= range.end) positions->push_back(r);
    }
  }
  std::uint64_t min_value() const override { return min_; }
  std::uint64_t max_value() const override { return max_; }
  std::uint32_t num_vals() const override { return static_cast<std::uint32_t>(values_.size()); }
  // Shared so that a test can still read the count after the column has taken ownership of the
  // values.
  std::shared_ptr<int> scanned_ = std::make_shared<int>(0);  // windows read

 private:
  std::vector<std::uint64_t> values_;
  std::uint64_t min_ = 0;
  std::uint64_t max_ = 0;
};

// A column of n documents holding 0, except 1 at the given documents.
std::pair<columnar::Column<std::uint64_t>, std::shared_ptr<int>> ones_at(std::uint32_t n, const std::vector<DocId>& ones) {
  std::vector<std::uint64_t> values(n, 0);
  for (const DocId d : ones) values[d] = 1;
  auto column_values = std::make_shared<VecValues>(std::move(values));
  // The counter has to be copied out before the next line moves column_values away.
  std::shared_ptr<int> scanned = column_values->scanned_;
  return {columnar::Column<std::uint64_t>(columnar::ColumnIndex::full(), std::move(column_values)), scanned};
}

TEST(RangeDocSet, WindowsGrowToTheirLimitAndALongSeekStartsSmallAgain) {
  // Windows of 128, 256, ... 65536 cover the first 130,944 documents; then
  // 100,000 documents per window.
  struct Case {
    DocId match;
    std::uint32_t scanned_to;  // next_fetch_start once standing on the match
    // The length of the window to be read next, not of the one just read: a match in the first 128
    // documents leaves 256 here.
    std::uint32_t horizon;
    int windows;
  };
  // The ten doubling windows add up to 128 + 256 + ... + 65,536 = 130,944, so document 130,943 is
  // the last one they reach and 130,944 needs an eleventh window, up to 230,944. For the last
  // document, eight windows of 100,000 reach 930,944 and a ninth is cut off at the column's end,
  // which gives 10 + 9 = 19.
  const Case cases[] = {
      {0, 128, 256, 1},
      {127, 128, 256, 1},
      {128, 384, 512, 2},
      {130'943, 130'944, 100'000, 10},
      {130'944, 230'944, 100'000, 11},
      {999'999, 1'000'000, 100'000, 19},
  };
  for (const Case& c : cases) {
    // A new column per case starts the scan count at 0.
    auto [column, scanned] = ones_at(1'000'000, {c.match});
    // The set stands on its first match as soon as it is built, so the checks below need no
    // advance() first. Both ends of {1, 1} are inclusive.
    RangeDocSet<std::uint64_t> set({1, 1}, column);
    EXPECT_EQ(set.doc(), c.match);
    EXPECT_EQ(set.next_fetch_start(), c.scanned_to) << c.match;
    EXPECT_EQ(set.fetch_horizon(), c.horizon) << c.match;
    EXPECT_EQ(*scanned, c.windows) << c.match;
    EXPECT_EQ(set.advance(), END_OF_DOCS);
  }

  // The matches are placed so that each seek below takes a different path: a far jump, a short
  // step that crosses a window's end, and another far jump.
  auto [column, scanned] = ones_at(1'000'000, {5, 600'000, 600'300, 900'000});
  RangeDocSet<std::uint64_t> set({1, 1}, column);
  ASSERT_EQ(set.doc(), 5u);
  // The first seek always restarts with 128; the documents before the
  // target are never read.
  EXPECT_EQ(set.seek(600'000), 600'000u);
  EXPECT_EQ(set.next_fetch_start(), 600'128u);
  EXPECT_EQ(set.fetch_horizon(), 256u);
  // Less than 128 on: the horizon keeps growing.
  EXPECT_EQ(set.seek(600'100), 600'300u);
  // The window read before ended at 600,128 without a match at or after 600,100. The next one
  // takes the horizon of 256 and ends at 600,384, which covers the match at 600,300.
  EXPECT_EQ(set.next_fetch_start(), 600'384u);
  EXPECT_EQ(set.fetch_horizon(), 512u);
  // 128 or more on: small windows again.
  EXPECT_EQ(set.seek(899'950), 900'000u);
  // The new window starts at the target itself, not at the match: 899,950 + 128 = 900,078, and
  // 900,000 lies inside it.
  EXPECT_EQ(set.next_fetch_start(), 899'950u + 128);
  EXPECT_EQ(set.seek(950'000), END_OF_DOCS);
  EXPECT_EQ(set.doc(), END_OF_DOCS);

  // A range outside the values reads nothing.
  auto [outside, outside_scanned] = ones_at(1000, {3});
  // The values are 0 and 1, so a range from 2 to 9 can be ruled out by the column's minimum and
  // maximum alone. Seeking on such an exhausted set has to stay at the end.
  RangeDocSet<std::uint64_t> none({2, 9}, outside);
  EXPECT_EQ(none.doc(), END_OF_DOCS);
  EXPECT_EQ(*outside_scanned, 0);
  EXPECT_EQ(none.seek(10), END_OF_DOCS);

  auto [small, small_scanned] = ones_at(25, {});
  // All 25 documents hold 0 and match, yet the hint is 2: it is an estimate and must not be taken
  // for a count.
  RangeDocSet<std::uint64_t> hint({0, 0}, small);
  EXPECT_EQ(hint.size_hint(), 2u);
  EXPECT_EQ(hint.cost(), 20u);
}

TEST(RangeDocSet, AgreesWithASortedListUnderRandomAdvanceAndSeek) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    const std::uint32_t n = 1 + rng() % 20'000;
    std::vector<DocId> ones;
    for (DocId d = 0; d < n; ++d) {
      // The density falls with the round: in round 0 the divisor is 1 and every document matches,
      // in round 19 about one in 761 does. Dense rounds stress the buffered matches, sparse ones
      // the growing windows.
      if (rng() % (1 + round * 40) == 0) ones.push_back(d);
    }
    auto [column, scanned] = ones_at(n, ones);
    RangeDocSet<std::uint64_t> set({1, 1}, column);
    std::size_t pos = 0;
    // The expected document for the current pos, with the end marker once the list is used up. The
    // loop keeps set.doc() equal to this value before each step.
    const auto want = [&] { return pos < ones.size() ? ones[pos] : END_OF_DOCS; };
    ASSERT_EQ(set.doc(), want());
    while (set.doc() != END_OF_DOCS) {
      if (rng() % 2) {
        ++pos;
        ASSERT_EQ(set.advance(), want()) << "round " << round;
      } else {
        // The target is never behind the current document and may be equal to it, in which case
        // the set must stay where it is. Offsets below 100 keep to short steps, those up to 2,999
        // also reach the restart with small windows, and a target past the last document must give
        // the end.
        const DocId target = set.doc() + rng() % (rng() % 2 ? 100 : 3000);
        while (pos < ones.size() && ones[pos] < target) ++pos;
        ASSERT_EQ(set.seek(target), want()) << "round " << round << " seek " << target;
      }
    }
  }
}

// A schema of fast fields: the same ordered domain of ranks, each field with
// values of its own type.
struct Fields {
  // The field b stays out of the rank helpers below; it serves only to show that a bool range is
  // refused.
  schema::Field u, i, f, d, ip, s, b;
  schema::Schema schema;
};

Fields fast_fields() {
  schema::SchemaBuilder builder;
  const auto add = [&](const char* name, schema::FieldType type) {
    return builder.add_field(schema::FieldEntry(name, std::move(type)));
  };
  const schema::Field u = add("u", schema::FieldType::u64(schema::NumericOptions().set_fast()));
  const schema::Field i = add("i", schema::FieldType::i64(schema::NumericOptions().set_fast()));
  const schema::Field f = add("f", schema::FieldType::f64(schema::NumericOptions().set_fast()));
  const schema::Field d = add("d", schema::FieldType::date(schema::DateOptions().set_fast()));
  const schema::Field ip = add("ip", schema::FieldType::ip_addr(schema::IpAddrOptions().set_fast()));
  const schema::Field s = builder.add_text_field("s", schema::TextOptions().set_fast(schema::TokenizerName("raw")));
  const schema::Field b = add("b", schema::FieldType::boolean(schema::NumericOptions().set_fast()));
  return Fields{u, i, f, d, ip, s, b, builder.build()};
}

// Rank r (-1 to 21) in the domain of each field, strictly increasing in r.
std::uint64_t u_of(int r) { return static_cast<std::uint64_t>(3 * r + 3); }
// Ranks below 10 give negative numbers, here and in the floats and dates, so the order across zero
// is tested too: rank -1 is -55 and rank 21 is 55.
std::int64_t i_of(int r) { return 5 * (r - 10); }
double f_of(int r) { return 0.5 * (r - 10); }
common::DateTime d_of(int r) { return common::DateTime::from_timestamp_nanos(1'000'000'000ll * (r - 10)); }
schema::Ipv6Addr ip_of(int r) { return schema::into_ipv6_addr(std::array<std::uint8_t, 4>{10, 0, 0, static_cast<std::uint8_t>(r + 1)}); }
// Starting at 100 gives each number three digits, so the byte order of the texts agrees with the
// order of the ranks. With fewer digits, "k10" would sort before "k9".
std::string s_of(int r) { return "k" + std::to_string(101 + r); }  // k100 ... k122

// A field that is none of the first five is taken for the text field, so b must not be passed.
// value_of has to use the same mapping from rank to value, or the bounds and the stored values
// would no longer be comparable.
Term term_of(const Fields& f, schema::Field field, int r) {
  if (field == f.u) return Term::from_field_u64(field, u_of(r));
  if (field == f.i) return Term::from_field_i64(field, i_of(r));
  if (field == f.f) return Term::from_field_f64(field, f_of(r));
  if (field == f.d) return Term::from_field_date(field, d_of(r));
  if (field == f.ip) return Term::from_field_ip_addr(field, ip_of(r));
  return Term::from_field_text(field, s_of(r));
}

OwnedValue value_of(const Fields& f, schema::Field field, int r) {
  if (field == f.u) return OwnedValue::u64(u_of(r));
  if (field == f.i) return OwnedValue::i64(i_of(r));
  if (field == f.f) return OwnedValue::f64(f_of(r));
  if (field == f.d) return OwnedValue::date(d_of(r));
  if (field == f.ip) return OwnedValue::ip_addr(ip_of(r));
  return OwnedValue::str(s_of(r));
}

// A bound kept as a rank, so that the expected result is worked out on plain integers, apart from
// the conversions under test. For an unbounded side the rank is ignored.
struct RankBound {
  BoundKind kind;
  int rank;
  bool admits_from_below(int r) const {  // as a lower bound
    return kind == BoundKind::Unbounded || (kind == BoundKind::Included ? r >= rank : r > rank);
  }
  bool admits_from_above(int r) const {
    return kind == BoundKind::Unbounded || (kind == BoundKind::Included ? r <= rank : r < rank);
  }
  TermBound term(const Fields& f, schema::Field field) const {
    if (kind == BoundKind::Unbounded) return TermBound::unbounded();
    return TermBound{kind, term_of(f, field, rank)};
  }
};

// Collects the matching documents in the order the scorer yields them, so comparing with an
// ascending list also checks order and duplicates.
std::vector<DocId> matches(const Weight& weight, const SegmentReader& segment) {
  ScorerPtr scorer = weight.scorer(segment, 1.0f);
  return drain(*scorer);
}

// Random full, optional and multivalued columns of every type against a
// filter over the documents' values.
TEST(FastFieldRangeWeight, MatchesABruteForceFilterOverRandomColumns) {
  const Fields f = fast_fields();
  std::mt19937 rng(11);
  for (int round = 0; round < 12; ++round) {
    const int shape = round % 3;  // full, optional, multivalued
    const DocId max_doc = 1 + rng() % 700;
    for (const schema::Field field : {f.u, f.i, f.f, f.d, f.ip, f.s}) {
      std::vector<std::vector<int>> ranks(max_doc);
      std::vector<CompactDoc> docs(max_doc);
      for (DocId doc = 0; doc < max_doc; ++doc) {
        // A full column has one value per document, an optional one 0 or 1, a multivalued one 0 to
        // 3. The same rank may be drawn twice for a document, which must still match only once.
        const int count = shape == 0 ? 1 : shape == 1 ? static_cast<int>(rng() % 2) : static_cast<int>(rng() % 4);
        for (int k = 0; k < count; ++k) {
          const int r = static_cast<int>(rng() % 21);
          ranks[doc].push_back(r);
          docs[doc].add_field_value(field, value_of(f, field, r));
        }
      }
      const ColumnSegment segment(f.schema, docs);
      for (int q = 0; q < 40; ++q) {
        const auto random_bound = [&] {
          const BoundKind kind = static_cast<BoundKind>(rng() % 3);
          // Values take the ranks 0 to 20 but bounds -1 to 21, so bounds beyond both ends of the
          // column occur. The cast comes before the subtraction because the generator's numbers
          // are unsigned and 0 - 1 would wrap.
          return RankBound{kind, static_cast<int>(rng() % 23) - 1};
        };
        RankBound lower = random_bound();
        const RankBound upper = random_bound();
        // The weight requires at least one bound, so a pair of open sides gets its lower one
        // closed. A lower bound above the upper one is left as drawn: the filter then finds
        // nothing, and so must the weight.
        if (lower.kind == BoundKind::Unbounded && upper.kind == BoundKind::Unbounded) lower.kind = BoundKind::Included;
        std::vector<DocId> want;
        for (DocId doc = 0; doc < max_doc; ++doc) {
          for (const int r : ranks[doc]) {
            if (lower.admits_from_below(r) && upper.admits_from_above(r)) {
              want.push_back(doc);
              // One value in range is enough; without the break a document with several such
              // values would be listed more than once.
              break;
            }
          }
        }
        const FastFieldRangeWeight weight(Bounds{lower.term(f, field), upper.term(f, field)});
        ASSERT_EQ(matches(weight, segment), want)
            << "round " << round << " field " << field.field_id() << " bounds " << int(lower.kind) << ":"
            << lower.rank << " " << int(upper.kind) << ":" << upper.rank;
      }
    }
  }
}

TEST(FastFieldRangeWeight, WholeColumnsLimitsAndRefusedTerms) {
  const Fields f = fast_fields();
  std::vector<CompactDoc> docs(4);
  for (DocId doc = 0; doc < 4; ++doc) {
    // The values 0, 1, 2 and the largest u64 put both ends of the type into the column, where
    // stepping past an excluded bound would wrap around.
    docs[doc].add_field_value(f.u, OwnedValue::u64(doc == 3 ? UINT64_MAX : doc));
    docs[doc].add_field_value(f.ip, OwnedValue::ip_addr(schema::Ipv6Addr{static_cast<std::uint8_t>(doc)}));
    docs[doc].add_field_value(f.b, OwnedValue::boolean(true));
    docs[doc].add_field_value(f.f, OwnedValue::f64(doc));
  }
  // Document 0 now holds the smallest address twice, and document 1 gets the largest one as a
  // second value. That is why "the smallest address" expects document 0 once, and "from 2 on"
  // includes document 1 although its first address is below the bound.
  docs[0].add_field_value(f.ip, OwnedValue::ip_addr(schema::Ipv6Addr{}));
  schema::Ipv6Addr top;
  top.fill(0xFF);
  docs[1].add_field_value(f.ip, OwnedValue::ip_addr(top));
  const ColumnSegment segment(f.schema, docs);

  const auto u = [&](std::uint64_t v) { return Term::from_field_u64(f.u, v); };
  const auto ip = [&](const schema::Ipv6Addr& a) { return Term::from_field_ip_addr(f.ip, a); };
  const Term nan = Term::from_field_f64(f.f, std::numeric_limits<double>::quiet_NaN());
  // Every value in range of a full column: every document, without a scan.
  const FastFieldRangeWeight all(Bounds{TermBound::included(u(0)), TermBound::unbounded()});
  // With a boost of 1 the scorer is the plain one over all documents; with a boost of 2 it is
  // wrapped in a constant score. The types are checked because the matches alone would not show
  // that the scan was left out.
  EXPECT_NE(scorer_as<AllScorer>(all.scorer(segment, 1.0f).get()), nullptr);
  ScorerPtr boosted = all.scorer(segment, 2.0f);
  ASSERT_NE(scorer_as<ConstScorer<AllScorer>>(boosted.get()), nullptr);
  EXPECT_EQ(boosted->score(), 2.0f);
  EXPECT_EQ(drain(*boosted), (std::vector<DocId>{0, 1, 2, 3}));

  struct Case {
    const char* name;
    Bounds bounds;
    std::vector<DocId> want;
  };
  // An excluded bound at the edge of its type leaves no value on that side, so the result must be
  // empty and not wrap to the whole column. A NaN bound matches nothing on either side, while
  // infinity as an upper bound admits each of the finite values above 0.5.
  const Case cases[] = {
      {"above the largest u64", {TermBound::excluded(u(UINT64_MAX)), TermBound::unbounded()}, {}},
      {"below 0", {TermBound::unbounded(), TermBound::excluded(u(0))}, {}},
      {"up to the largest u64", {TermBound::excluded(u(1)), TermBound::included(u(UINT64_MAX))}, {2, 3}},
      {"above the largest address", {TermBound::excluded(ip(top)), TermBound::unbounded()}, {}},
      {"below the smallest address", {TermBound::unbounded(), TermBound::excluded(ip({}))}, {}},
      {"the smallest address", {TermBound::unbounded(), TermBound::included(ip({}))}, {0}},
      {"from 2 on", {TermBound::included(ip({2})), TermBound::unbounded()}, {1, 2, 3}},
      {"from NaN", {TermBound::included(nan), TermBound::unbounded()}, {}},
      {"up to NaN", {TermBound::unbounded(), TermBound::included(nan)}, {}},
      {"up to infinity", {TermBound::excluded(Term::from_field_f64(f.f, 0.5)), TermBound::included(
                              Term::from_field_f64(f.f, std::numeric_limits<double>::infinity()))}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(FastFieldRangeWeight(c.bounds), segment), c.want) << c.name;
  }

  // Building the weight succeeds even for a bool term; the refusal comes from scorer(), which is
  // why only that call is inside the try block.
  const FastFieldRangeWeight on_bool(Bounds{TermBound::included(Term::from_field_bool(f.b, false)), TermBound::unbounded()});
  try {
    (void)on_bool.scorer(segment, 1.0f);
    ADD_FAILURE() << "a bool range was accepted";
  } catch (const error::ScrivelError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::InvalidArgument);
    EXPECT_EQ(e.text(), "Expected term with u64, i64, f64 or date, but got " +
                            Term::from_field_bool(f.b, false).debug());
  }

  // A document with the match explains as "Const" 1.0; another does not match.
  const FastFieldRangeWeight two(Bounds{TermBound::included(u(2)), TermBound::included(u(2))});
  EXPECT_EQ(two.explain(segment, 2).description(), "Const");
  EXPECT_EQ(two.explain(segment, 2).value(), 1.0f);
  // Document 1 holds the value 1, outside the range from 2 to 2, and explaining a document that
  // does not match throws instead of returning a zero score.
  EXPECT_THROW((void)two.explain(segment, 1), error::ScrivelError);
}

// JSON paths: each bound converted by its own type into the path's numeric
// column, whichever that is in the segment.
TEST(FastFieldRangeWeight, JsonNumbersMeetEveryNumericColumn) {
  schema::SchemaBuilder builder;
  schema::JsonObjectOptions options;
  options.set_fast_options(schema::FastFieldTextOptions::is_enabled(true));
  const schema::Field j = builder.add_field(schema::FieldEntry("j", schema::FieldType::json_object(options)));
  const schema::Schema schema = builder.build();
  // Gives document k the k-th value under the path "n", so the expected document numbers below are
  // positions in these lists.
  const auto segment_of = [&](const std::vector<OwnedValue>& values) {
    std::vector<CompactDoc> docs(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
      docs[k].add_field_value(j, OwnedValue::object({{"n", values[k]}}));
    }
    return std::make_unique<ColumnSegment>(schema, docs);
  };
  constexpr std::uint64_t BIG = (1ull << 63) + 1;
  // u64 (a value above the largest i64 makes the column unsigned), i64, f64.
  const auto u64_col = segment_of({OwnedValue::u64(0), OwnedValue::u64(3), OwnedValue::u64(5), OwnedValue::u64(BIG)});
  const auto i64_col = segment_of({OwnedValue::i64(-5), OwnedValue::i64(3), OwnedValue::i64(4), OwnedValue::i64(10)});
  const auto f64_col = segment_of({OwnedValue::f64(-2.5), OwnedValue::f64(3.0), OwnedValue::f64(3.5), OwnedValue::f64(4.0)});

  // Builds a new term on each call, because the append functions change the term in place and one
  // term carries one typed value.
  const auto path = [&] { return Term::from_field_json_path(j, "n", false); };
  const auto i = [&](std::int64_t v) { Term t = path(); t.append_type_and_i64(v); return t; };
  const auto u = [&](std::uint64_t v) { Term t = path(); t.append_type_and_u64(v); return t; };
  const auto f = [&](double v) { Term t = path(); t.append_type_and_f64(v); return t; };
  const auto inc = [](Term t) { return TermBound::included(std::move(t)); };
  const auto exc = [](Term t) { return TermBound::excluded(std::move(t)); };
  const TermBound open = TermBound::unbounded();
  const double nan = std::numeric_limits<double>::quiet_NaN();

  struct Case {
    // Not owned: the three segments above must outlive the cases.
    const ColumnSegment* segment;
    TermBound lower, upper;
    std::vector<DocId> want;
  };
  // A fraction falls between two integers, so included or excluded makes no difference: from 3.5
  // on, the i64 column gives 4 and 10, and up to 3.5 it gives -5 and 3. A whole float keeps its
  // kind, so excluding 3.0 and 10.0 leaves only 4. A bound beyond the column's type depends on its
  // side: 2^63 + 1 as the upper bound of the i64 column admits everything, as the lower bound
  // nothing. In the same way -3 as a lower bound on the u64 column admits 0, while -1 as an upper
  // bound admits nothing.
  const Case cases[] = {
      // i64 column: -5, 3, 4, 10
      {i64_col.get(), inc(f(3.5)), open, {2, 3}},
      {i64_col.get(), exc(f(3.5)), open, {2, 3}},
      {i64_col.get(), open, inc(f(3.5)), {0, 1}},
      {i64_col.get(), exc(f(3.0)), exc(f(10.0)), {2}},
      {i64_col.get(), inc(i(-100)), inc(u(BIG)), {0, 1, 2, 3}},
      {i64_col.get(), inc(u(BIG)), open, {}},
      {i64_col.get(), inc(f(-1e300)), inc(f(1e300)), {0, 1, 2, 3}},
      {i64_col.get(), inc(f(1e300)), open, {}},
      {i64_col.get(), open, inc(f(-1e300)), {}},
      {i64_col.get(), inc(f(0x1p63)), open, {}},
      {i64_col.get(), open, exc(f(nan)), {}},
      {i64_col.get(), inc(f(nan)), open, {}},
      // u64 column: 0, 3, 5, 2^63 + 1
      {u64_col.get(), open, inc(i(-1)), {}},
      {u64_col.get(), open, exc(i(0)), {}},
      {u64_col.get(), open, inc(i(0)), {0}},
      {u64_col.get(), inc(i(-3)), inc(i(4)), {0, 1}},
      {u64_col.get(), exc(f(-0.5)), inc(f(3.5)), {0, 1}},
      {u64_col.get(), inc(f(0x1p64)), open, {}},
      {u64_col.get(), inc(i(4)), inc(f(1e30)), {2, 3}},
      {u64_col.get(), open, inc(f(-0.5)), {}},
      // f64 column: -2.5, 3.0, 3.5, 4.0
      {f64_col.get(), inc(i(3)), open, {1, 2, 3}},
      {f64_col.get(), open, exc(u(3)), {0}},
      {f64_col.get(), exc(f(3.0)), inc(i(4)), {2, 3}},
      {f64_col.get(), inc(f(nan)), inc(f(nan)), {}},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    EXPECT_EQ(matches(FastFieldRangeWeight(Bounds{c.lower, c.upper}), *c.segment), c.want) << "case " << k;
  }

  // Texts on a JSON path: ordinals of the path's own dictionary.
  const auto texts = segment_of({OwnedValue::str("apple"), OwnedValue::str("banana"), OwnedValue::str("cherry")});
  const auto s = [&](std::string_view v) { Term t = path(); t.append_type_and_str(v); return t; };
  // A bound need not be in the dictionary. "b" falls between "apple" and "banana", so the range
  // starts at "banana"; in the next check "c" sorts before "cherry", so the range ends at
  // "banana".
  EXPECT_EQ(matches(FastFieldRangeWeight(Bounds{inc(s("b")), exc(s("cherry"))}), *texts), std::vector<DocId>{1});
  EXPECT_EQ(matches(FastFieldRangeWeight(Bounds{exc(s("apple")), inc(s("c"))}), *texts), std::vector<DocId>{1});
  EXPECT_EQ(matches(FastFieldRangeWeight(Bounds{open, inc(s("cherry"))}), *texts), (std::vector<DocId>{0, 1, 2}));

  // A path without a column matches nothing.
  Term other = Term::from_field_json_path(j, "missing", false);
  other.append_type_and_i64(1);
  EXPECT_EQ(matches(FastFieldRangeWeight(Bounds{inc(other), open}), *i64_col), std::vector<DocId>{});

  // Kinds that cannot meet in one column.
  Term date = path();
  date.append_type_and_date(common::DateTime::from_timestamp_nanos(0));
  Term text = path();
  text.append_type_and_str("a");
  Term flag = path();
  flag.append_type_and_bool(true);
  struct Refused {
    TermBound lower, upper;
    std::string message;
  };
  // The first two pairs fail because a date or a text is combined with a number, and the message
  // names the lower bound's type first. The bool fails by its own type, even with the other side
  // open.
  const Refused refused[] = {
      {inc(date), inc(i(3)), "The bounds of a range on a JSON path cannot be compared: Date and I64"},
      {inc(text), inc(f(3.0)), "The bounds of a range on a JSON path cannot be compared: Str and F64"},
      {inc(flag), open, "unsupported value bytes type in json term value_bytes Bool"},
  };
  for (const Refused& r : refused) {
    try {
      (void)FastFieldRangeWeight(Bounds{r.lower, r.upper}).scorer(*i64_col, 1.0f);
      ADD_FAILURE() << "accepted: " << r.message;
    } catch (const error::ScrivelError& e) {
      EXPECT_EQ(e.kind(), error::ErrorKind::InvalidArgument);
      EXPECT_EQ(e.text(), r.message);
    }
  }
}

}  // namespace
}  // namespace scrivel::query::range_query::range_query_fastfield_test
