// The document numbering of a merged segment: the alive documents of the
// source segments stacked in merge order, each segment's in increasing
// order. Every component of the merged segment (field norms, postings,
// stored documents, columns) follows this one numbering.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "scrivel/common/bitset.h"
#include "scrivel/common/doc_id.h"
#include "scrivel/reader/segment_reader.h"

namespace scrivel::indexer {

using common::DocAddress;
using common::DocId;

enum class MappingType : std::uint8_t {
  Stacked = 0,             // no source has a deleted document: new = old + documents before
  StackedWithDeletes = 1,  // some source has deleted documents
};

struct SegmentDocIdMapping {
  // Entry n: the source of new document n (segment ordinal, old number).
  std::vector<DocAddress> new_doc_id_to_old_doc_addr;
  // Per source segment its alive documents; none for a segment without
  // deletes. Shares the readers' bytes.
  std::vector<std::optional<common::ReadOnlyBitSet>> alive_bitsets;
  MappingType mapping_type = MappingType::Stacked;

  std::uint32_t max_doc() const { return static_cast<std::uint32_t>(new_doc_id_to_old_doc_addr.size()); }
};

// The numbering of a merge of `readers`, in their order; the position of a
// reader is its segment ordinal.
SegmentDocIdMapping get_doc_id_from_concatenated_data(const std::vector<reader::SegmentReader>& readers);

// The inverse of a mapping: per segment ordinal, per old document, its new
// number, or DELETED_DOC. Old numbers read from files must be checked
// against the segment's table size before they index it.
inline constexpr DocId DELETED_DOC = UINT32_MAX;
std::vector<std::vector<DocId>> old_to_new_doc_ids(const SegmentDocIdMapping& mapping,
                                                   const std::vector<reader::SegmentReader>& readers);

}  // namespace scrivel::indexer
