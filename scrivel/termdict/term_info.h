// What the term dictionary keeps for every term: its document frequency and
// the byte ranges of its postings and positions.
#pragma once

#include <cstdint>

#include "scrivel/common/shared_bytes.h"

namespace scrivel::termdict {

struct TermInfo {
  std::uint32_t doc_freq = 0;        // documents that hold the term
  common::ByteRange postings_range;  // in the field's postings
  common::ByteRange positions_range; // in the field's positions; empty without positions

  friend bool operator==(const TermInfo&, const TermInfo&) = default;
};

}  // namespace scrivel::termdict
