#include "scrivel/indexer/delete_application.h"

#include <gtest/gtest.h>

#include <vector>

#include "scrivel/error/error.h"
#include "scrivel/query/vec_scorer_testing.h"
#include "src/base/testing.h"

namespace scrivel::indexer {
namespace {

using ruvonex::base::testing::error_of;

// Matches a fixed list of documents in every segment.
class DocsWeight final : public query::Weight {
 public:
  explicit DocsWeight(std::vector<query::DocId> docs) : docs_(std::move(docs)) {}
  query::ScorerPtr scorer(const query::SegmentView&, query::Score) const override {
    return query::testing::vec_scorer(docs_);
  }
  query::Explanation explain(const query::SegmentView&, query::DocId) const override {
    return query::Explanation::new_with_string("docs", 1.0f);
  }

 private:
  std::vector<query::DocId> docs_;
};

query::WeightPtr matching(std::vector<query::DocId> docs) { return std::make_unique<DocsWeight>(std::move(docs)); }

std::vector<std::uint32_t> alive_docs(const common::BitSet& bitset) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t d = 0; d < bitset.max_value(); ++d) {
    if (bitset.contains(d)) out.push_back(d);
  }
  return out;
}

// A new segment holds documents stamped 3 and 5; both match every deletion.
TEST(ComputeDeletedBitset, RemovesOnlyDocumentsAddedBeforeTheDeletion) {
  struct Case {
    const char* name;
    std::vector<Opstamp> deletes;
    std::vector<std::uint32_t> alive;
    bool changed;
    std::optional<Opstamp> cursor_left_on;
  };
  const std::vector<Case> cases = {
      {"delete 4 removes the document added at 3, keeps the one added at 5", {4}, {1}, true, std::nullopt},
      {"delete 6 is above the segment's last document: left for later", {6}, {0, 1}, false, 6},
      {"delete 2 comes before both", {2}, {0, 1}, false, std::nullopt},
      {"deletes 4 and 6", {4, 6}, {1}, true, 6},
  };
  const std::vector<Opstamp> doc_opstamps = {3, 5};
  const query::testing::FakeSegment segment(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteQueue queue;
    DeleteCursor cursor = queue.cursor();
    for (const Opstamp opstamp : c.deletes) queue.push(Stamper(opstamp), matching({0, 1}));
    common::BitSet alive = common::BitSet::with_max_value_and_full(2);
    EXPECT_EQ(compute_deleted_bitset(alive, segment, cursor, DocToOpstampMapping::with_map(doc_opstamps), 5),
              c.changed);
    EXPECT_EQ(alive_docs(alive), c.alive);
    EXPECT_EQ(alive.len(), c.alive.size());
    const DeleteOperation* left = cursor.get();
    EXPECT_EQ(left ? std::optional<Opstamp>(left->opstamp) : std::nullopt, c.cursor_left_on);
  }
}

TEST(ComputeDeletedBitset, WithoutAMapEveryMatchIsRemovedUpToTheTarget) {
  DeleteQueue queue;
  DeleteCursor cursor = queue.cursor();
  queue.push(Stamper(10), matching({1, 3}));
  queue.push(Stamper(11), matching({3, 4}));  // 3 again: counted once
  queue.push(Stamper(12), matching({0}));
  common::BitSet alive = common::BitSet::with_max_value_and_full(5);
  EXPECT_TRUE(compute_deleted_bitset(alive, query::testing::FakeSegment(5), cursor, DocToOpstampMapping::none(), 11));
  EXPECT_EQ(alive_docs(alive), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(alive.len(), 2u);
  ASSERT_NE(cursor.get(), nullptr);
  EXPECT_EQ(cursor.get()->opstamp, 12u);
}

// A damaged postings list can name a document the segment does not have.
TEST(ComputeDeletedBitset, MatchPastMaxDocIsCorruption) {
  const std::vector<Opstamp> doc_opstamps = {3, 5};
  for (const auto& mapping : {DocToOpstampMapping::none(), DocToOpstampMapping::with_map(doc_opstamps)}) {
    DeleteQueue queue;
    DeleteCursor cursor = queue.cursor();
    queue.push(Stamper(9), matching({1, 2}));
    common::BitSet alive = common::BitSet::with_max_value_and_full(2);
    EXPECT_EQ(error_of<error::ScrivelError>([&] {
                compute_deleted_bitset(alive, query::testing::FakeSegment(2), cursor, mapping, 9);
              }),
              "Data corrupted: 'Data corruption: deleted document 2 is not below max_doc 2.'");
  }
}

}  // namespace
}  // namespace scrivel::indexer
