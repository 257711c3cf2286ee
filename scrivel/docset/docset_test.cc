/*
 * Checks the default cursor operations through a small list-backed set. The tests cover batch
 * filling, seeking and probing, and counting, including what each returns once the set is
 * exhausted.
 */
#include "scrivel/docset/docset.h"

#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace scrivel::docset {
namespace {

// Only advance, doc and size_hint of its own: every other operation is the
// shared default.
class ListDocSet final : public DocSet {
 public:
  explicit ListDocSet(std::vector<DocId> docs) : docs_(std::move(docs)) {}
  DocId advance() override {
    // The position stops at the list's size, so advancing an exhausted set keeps returning
    // END_OF_DOCS.
    if (pos_ < docs_.size()) ++pos_;
    return doc();
  }
  DocId doc() const override { return pos_ < docs_.size() ? docs_[pos_] : END_OF_DOCS; }
  std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(docs_.size()); }

 private:
  std::vector<DocId> docs_;
  std::size_t pos_ = 0;
};

// Half-open: from is included, to is not. to must not be smaller than from, or the subtraction
// yields a huge size.
std::vector<DocId> range(DocId from, DocId to) {
  std::vector<DocId> v(to - from);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(DocSetDefaults, FillBufferHandsOutBatchesOf64ThenNothing) {
  struct Case {
    DocId size;
    std::vector<std::size_t> fills;
  };
  // Size 100 gives 0..63, then the 36 documents 64..99, then nothing. Size 64 fills the buffer
  // exactly, so only the following call returns 0.
  for (const Case& c : std::vector<Case>{{0, {0}}, {1, {1, 0}}, {64, {64, 0}}, {100, {64, 36, 0}}}) {
    ListDocSet set(range(0, c.size));
    std::array<DocId, DOC_BUFFER_LEN> buffer{};
    DocId next = 0;
    for (const std::size_t expected : c.fills) {
      const std::size_t n = set.fill_buffer(buffer);
      ASSERT_EQ(n, expected) << "size " << c.size;
      // next runs on across fills, so a document lost or repeated between two batches would show.
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(buffer[i], next++);
    }
    EXPECT_EQ(set.doc(), END_OF_DOCS);
  }
}

TEST(DocSetDefaults, SeekAndSeekDanger) {
  ListDocSet set({3, 7, 9, 20});
  EXPECT_EQ(set.seek(2), 3u);  // at or below the current document: stays
  EXPECT_EQ(set.seek(3), 3u);
  EXPECT_EQ(set.seek(5), 7u);
  // A target below the current document answers where the set stands.
  EXPECT_EQ(set.seek_danger(5), SeekDangerResult::lower_bound(7));
  EXPECT_EQ(set.doc(), 7u);
  EXPECT_EQ(set.seek_danger(9), SeekDangerResult::found());
  // 10 is absent and the seek lands on 20, so no member lies in [10, 20).
  EXPECT_EQ(set.seek_danger(10), SeekDangerResult::lower_bound(20));
  EXPECT_EQ(set.seek_danger(END_OF_DOCS), SeekDangerResult::lower_bound(END_OF_DOCS));
  EXPECT_EQ(set.doc(), 20u);  // the end-of-docs probe moves nothing
  EXPECT_EQ(set.seek_danger(21), SeekDangerResult::lower_bound(END_OF_DOCS));
  EXPECT_EQ(set.seek(30), END_OF_DOCS);
}

TEST(DocSetDefaults, CountsConsumeTheSet) {
  // Documents 0..9, every third one deleted.
  std::vector<std::uint8_t> bytes(4 + 8, 0);
  const DocId max_doc = 10;
  std::memcpy(bytes.data(), &max_doc, 4);
  for (DocId d = 0; d < max_doc; ++d) {
    // One bit per document after the four-byte count, lowest bit first: document 8 is bit 0 of
    // byte 5.
    if (d % 3 != 0) bytes[4 + d / 8] |= static_cast<std::uint8_t>(1u << (d % 8));
  }
  const AliveBitSet alive = AliveBitSet::open(common::SharedBytes::from_vec(bytes));

  ListDocSet all(range(0, 10));
  // Alive are 1, 2, 4, 5, 7 and 8.
  EXPECT_EQ(all.count(alive), 6u);
  EXPECT_EQ(all.doc(), END_OF_DOCS);
  EXPECT_EQ(all.count(alive), 0u);

  ListDocSet tail(range(0, 10));
  tail.seek(4);
  // Counting starts where the seek stopped, so it covers 4..9.
  EXPECT_EQ(tail.count_including_deleted(), 6u);
  EXPECT_EQ(tail.count_including_deleted(), 0u);
  EXPECT_EQ(tail.cost(), 10u);  // cost defaults to the size hint
}

}  // namespace
}  // namespace scrivel::docset
