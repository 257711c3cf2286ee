// The postings merge: the inverted index of a merged segment, rebuilt field
// by field from the sources' term dictionaries in key order. Each term is
// written once with the alive documents of every source under their new
// numbers, with term frequencies and positions carried over; a term left
// without documents disappears. IndexMerger::write_postings runs it; the
// token totals and the position deltas it uses are here.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "scrivel/reader/segment_reader.h"
#include "scrivel/schema/field.h"

namespace scrivel::indexer {

// Turns one document's absolute positions into the deltas the positions
// format stores: the first position, then each gap. The buffer starts at
// 512 entries and only grows.
class DeltaComputer {
 public:
  DeltaComputer() : buffer_(512, 0) {}

  // positions.size() deltas in wrapping 32-bit arithmetic, valid until the
  // next call.
  std::span<const std::uint32_t> compute_delta(std::span<const std::uint32_t> positions) {
    if (positions.size() > buffer_.size()) buffer_.resize(positions.size(), 0);
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i < positions.size(); ++i) {
      buffer_[i] = positions[i] - previous;
      previous = positions[i];
    }
    return std::span<const std::uint32_t>(buffer_.data(), positions.size());
  }

 private:
  std::vector<std::uint32_t> buffer_;
};

// The field's token total over the alive documents of one segment: exact
// without deletes; with deletes, the sum of the alive documents' field
// lengths as their norm ids stand for them, or, without norms, the stored
// total scaled by the alive share. Throws ScrivelError (the inverted index's
// and field norms' open errors).
std::uint64_t estimate_total_num_tokens_in_single_segment(const reader::SegmentReader& reader, schema::Field field);
// The sum over the readers.
std::uint64_t estimate_total_num_tokens(const std::vector<reader::SegmentReader>& readers, schema::Field field);

}  // namespace scrivel::indexer
