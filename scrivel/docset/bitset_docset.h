// A doc set over a BitSet it owns: the set's members in increasing order.
// Built standing on the smallest member (END_OF_DOCS when there is none).
#pragma once

#include <cstdint>

#include "scrivel/common/bitset.h"
#include "scrivel/docset/docset.h"

namespace scrivel::docset {

class BitSetDocSet final : public DocSet {
 public:
  explicit BitSetDocSet(common::BitSet docs);

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override { return doc_; }
  // Members of the whole set, wherever the cursor stands.
  std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(docs_.len()); }
  std::uint64_t cost() const override { return docs_.len(); }

 private:
  common::BitSet docs_;
  std::uint32_t cursor_bucket_ = 0;       // the word being read
  common::TinySet cursor_tinybitset_;     // its members not handed out yet
  DocId doc_ = 0;
};

}  // namespace scrivel::docset
