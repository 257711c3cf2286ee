/*
 * Builds a merge's document numbering and its inverse. The first function lists each new
 * document's source address, reader by reader; the second walks that list to fill one table per
 * reader. Both need the same readers in the same order.
 */
#include "scrivel/indexer/doc_id_mapping.h"

namespace scrivel::indexer {

SegmentDocIdMapping get_doc_id_from_concatenated_data(const std::vector<reader::SegmentReader>& readers) {
  SegmentDocIdMapping mapping;
  std::size_t total = 0;
  for (const reader::SegmentReader& reader : readers) total += reader.num_docs();
  mapping.new_doc_id_to_old_doc_addr.reserve(total);
  mapping.alive_bitsets.reserve(readers.size());
  for (std::uint32_t ord = 0; ord < readers.size(); ++ord) {
    const reader::SegmentReader& reader = readers[ord];
    const fastfield::AliveBitSet* alive = reader.alive_bitset();
    if (alive == nullptr) {
      for (DocId doc = 0; doc < reader.max_doc(); ++doc) mapping.new_doc_id_to_old_doc_addr.push_back({ord, doc});
      // An empty entry keeps positions equal to segment ordinals.
      mapping.alive_bitsets.emplace_back();
    } else {
      // The segment reader has checked that the set covers exactly max_doc
      // documents, so every value it yields is a valid old number.
      alive->bitset().for_each([&](DocId doc) { mapping.new_doc_id_to_old_doc_addr.push_back({ord, doc}); });
      mapping.alive_bitsets.emplace_back(alive->bitset());
    }
    if (reader.max_doc() != reader.num_docs()) mapping.mapping_type = MappingType::StackedWithDeletes;
  }
  return mapping;
}

std::vector<std::vector<DocId>> old_to_new_doc_ids(const SegmentDocIdMapping& mapping,
                                                   const std::vector<reader::SegmentReader>& readers) {
  std::vector<std::vector<DocId>> map;
  map.reserve(readers.size());
  for (const reader::SegmentReader& reader : readers) map.emplace_back(reader.max_doc(), DELETED_DOC);
  // Alive documents 0 and 2 of a three-document segment, then two from a full one, give the tables
  // {0, DELETED_DOC, 1} and {2, 3}. Slots not visited keep DELETED_DOC.
  for (DocId new_doc = 0; new_doc < mapping.new_doc_id_to_old_doc_addr.size(); ++new_doc) {
    const DocAddress& old = mapping.new_doc_id_to_old_doc_addr[new_doc];
    map[old.segment_ord][old.doc_id] = new_doc;
  }
  return map;
}

}  // namespace scrivel::indexer
