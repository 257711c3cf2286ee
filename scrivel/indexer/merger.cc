/*
 * Opens a reader per source segment and fixes the merged document count at construction, then
 * writes the new segment one component after another. A single document mapping, built from the
 * readers at the start of write(), gives the numbering for field norms, postings and columns. The
 * document store does not take the mapping: it walks the readers in the same order and skips
 * deleted documents, which has to yield the same numbers. Field norms must be finished before
 * postings, which read them back. Sources are checked against their document counts along the way,
 * and a mismatch throws before the new segment is closed.
 */
#include "scrivel/indexer/merger.h"

#include <string>

#include "scrivel/error/error.h"
#include "scrivel/fastfield/fast_fields_writer.h"
#include "scrivel/fieldnorm/reader.h"
#include "scrivel/fieldnorm/writer.h"
#include "scrivel/store/skip_index.h"

namespace scrivel::indexer {
namespace {

using error::DataCorruption;
using error::io_errors_as_scrivel_errors;
using error::ScrivelError;
using index::SegmentComponent;

[[noreturn]] void corrupt_source(const reader::SegmentReader& reader, const std::string& what) {
  throw ScrivelError::data_corruption(
      DataCorruption::comment_only(std::string("segment ") + reader.segment_id().uuid_string() + ": " + what));
}

// Copying a store's blocks trusts its checkpoints to number the segment's
// documents 0 to max_doc - 1 in order, over bytes the store really holds;
// a damaged skip index would shift every later document of the merge.
void check_stackable(const reader::SegmentReader& reader, const store::StoreReader& store,
                     const std::vector<store::Checkpoint>& checkpoints) {
  // Stands for the position before the first block, so the first checkpoint goes through the same
  // test as the later ones.
  store::Checkpoint previous;
  for (const store::Checkpoint& checkpoint : checkpoints) {
    // A block must hold at least one document, so a range such as 10 to 10 is refused, while an
    // empty byte range passes.
    if (!checkpoint.follows(previous) || checkpoint.doc_end <= checkpoint.doc_start ||
        checkpoint.byte_end < checkpoint.byte_start) {
      corrupt_source(reader, "document store blocks do not follow each other");
    }
    previous = checkpoint;
  }
  // The chain must also end in the right place. If the blocks of a 100-document segment ended at
  // 90, the next source's documents would land 10 numbers too low in the store but not in the
  // other components.
  if (previous.doc_end != reader.max_doc() || previous.byte_end > store.block_data().len()) {
    corrupt_source(reader, std::string("document store holds ") + std::to_string(previous.doc_end) + " documents, the segment " +
                               std::to_string(reader.max_doc()));
  }
}

}  // namespace

IndexMerger::IndexMerger(schema::Schema schema, const std::vector<index::Segment>& segments)
    : schema_(std::move(schema)) {
  // Summed in 64 bits so that the limit test below sees the true total. The narrowing to 32 bits
  // comes only after that test.
  std::uint64_t total = 0;
  for (const index::Segment& segment : segments) {
    const index::SegmentMeta& meta = segment.meta();
    // Skipping a source moves the later ones up: of three segments with the middle one fully
    // deleted, the third gets ordinal 1. Ordinals therefore index readers_, not the segments
    // argument.
    if (meta.num_deleted_docs() >= meta.max_doc()) continue;
    readers_.push_back(reader::SegmentReader::open_with_custom_alive_set(segment, nullptr));
    total += readers_.back().num_docs();
  }
  // The limit itself is refused, so the largest merged segment has 2,147,483,647 documents.
  if (total >= MAX_DOCS_PER_MERGED_SEGMENT) {
    std::string message = "The segment resulting from this merge would have ";
    message += std::to_string(total);
    message += " docs,which exceeds the limit ";
    message += std::to_string(MAX_DOCS_PER_MERGED_SEGMENT);
    message += ".";
    throw ScrivelError::invalid_argument(std::move(message));
  }
  max_doc_ = static_cast<std::uint32_t>(total);
}

std::uint32_t IndexMerger::write(SegmentSerializer serializer) && {
  SegmentDocIdMapping doc_id_mapping = get_doc_id_from_concatenated_data(readers_);
  // A deletes file whose count disagrees with its bits would leave the
  // components with different document counts.
  if (doc_id_mapping.max_doc() != max_doc_) {
    throw ScrivelError::data_corruption(DataCorruption::comment_only(
        std::string("deletes files of the merged segments hold ") + std::to_string(doc_id_mapping.max_doc()) +
        " alive documents, their counts say " + std::to_string(max_doc_)));
  }
  throw_if_stopped();
  // Takes the field norms serializer out of the segment serializer so that write_fieldnorms can
  // close it on its own, ahead of the other components. The file is opened for reading right
  // after.
  if (std::optional<FieldNormsSerializer> fieldnorms = serializer.extract_fieldnorms_serializer()) {
    write_fieldnorms(std::move(*fieldnorms), doc_id_mapping);
  }
  const auto fieldnorm_readers = io_errors_as_scrivel_errors(
      [&] { return reader::FieldNormReaders::open(serializer.segment().open_read(SegmentComponent::FieldNorms)); });
  throw_if_stopped();
  write_postings(serializer.get_postings_serializer(), fieldnorm_readers, doc_id_mapping);
  throw_if_stopped();
  write_storable_fields(serializer.get_store_writer(), serializer.segment().settings.docstore_compression);
  throw_if_stopped();
  // The last user of the mapping, so it can be moved away here; a step added after this one could
  // not read it.
  write_fast_fields(&serializer.get_fast_field_write(), std::move(doc_id_mapping));
  throw_if_stopped();
  std::move(serializer).close();
  return max_doc_;
}

void IndexMerger::throw_if_stopped() const {
  // Relaxed order is enough because the flag only asks for a stop; no other data is read on the
  // strength of it.
  if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
    throw ScrivelError::system_error("Segment updater killed");
  }
}

void IndexMerger::write_fieldnorms(FieldNormsSerializer fieldnorms_serializer,
                                   const SegmentDocIdMapping& doc_id_mapping) const {
  // Both vectors are reused from field to field, and each must be cleared first or the ids of the
  // previous field would be written again.
  std::vector<std::uint8_t> fieldnorms_data;
  fieldnorms_data.reserve(max_doc_);
  std::vector<fieldnorm::FieldNormReader> fieldnorm_readers;
  fieldnorm_readers.reserve(readers_.size());
  for (const schema::Field field : fieldnorm::FieldNormsWriter::fields_with_fieldnorm(schema_)) {
    fieldnorms_data.clear();
    fieldnorm_readers.clear();
    // Each reader holds exactly one id per document of its segment (checked
    // when it is opened), and the mapping names only such documents.
    for (const reader::SegmentReader& reader : readers_) fieldnorm_readers.push_back(reader.get_fieldnorms_reader(field));
    // Walks the new numbers in order. With sources of 3 and 2 documents and document 1 of the
    // first deleted, the ids come from (0,0), (0,2), (1,0) and (1,1). The reader list must match
    // readers_ position by position for segment_ord to pick the right one.
    for (const DocAddress& old : doc_id_mapping.new_doc_id_to_old_doc_addr) {
      fieldnorms_data.push_back(fieldnorm_readers[old.segment_ord].fieldnorm_id(old.doc_id));
    }
    io_errors_as_scrivel_errors([&] { fieldnorms_serializer.serialize_field(field, fieldnorms_data); });
  }
  io_errors_as_scrivel_errors([&] { fieldnorms_serializer.close(); });
}

void IndexMerger::write_storable_fields(store::StoreWriter& store_writer, store::Compressor compressor) const {
  for (const reader::SegmentReader& reader : readers_) {
    const store::StoreReader store = reader.get_store_reader(1);
    const std::vector<store::Checkpoint> checkpoints = store.checkpoints();
    // Stacked blocks are taken over whole, so a deleted document inside one would come along, and
    // a block packed with another compressor would not fit a store that is written with a single
    // one.
    if (reader.has_deletes() || checkpoints.size() < MIN_NUM_BLOCKS_TO_STACK || store.decompressor() != compressor) {
      const fastfield::AliveBitSet* alive = reader.alive_bitset();
      std::uint32_t num_written = 0;
      io_errors_as_scrivel_errors([&] {
        store.iter_raw(alive, [&](DocId, const common::SharedBytes& bytes) {
          // The count starts anew for each source, so the flag is looked at on its first document
          // and then at 1024, 2048 and so on.
          if (num_written % STOP_CHECK_INTERVAL == 0) throw_if_stopped();
          store_writer.store_bytes(bytes.as_slice());
          ++num_written;
        });
      });
      // The iteration ends with the store's last block: a store cut short
      // would renumber every later document of the merge.
      if (num_written != reader.num_docs()) {
        corrupt_source(reader, std::string("document store holds ") + std::to_string(num_written) + " of its " +
                                   std::to_string(reader.num_docs()) + " alive documents");
      }
    } else {
      // Checked before anything is copied, so no block of a damaged source enters the new store.
      check_stackable(reader, store, checkpoints);
      io_errors_as_scrivel_errors([&] { store_writer.stack(store); });
    }
  }
}

void IndexMerger::write_fast_fields(common::Write* fast_field_write, SegmentDocIdMapping doc_id_mapping) const {
  std::vector<std::shared_ptr<const columnar::ColumnarReader>> columnars;
  columnars.reserve(readers_.size());
  for (const reader::SegmentReader& reader : readers_) {
    columnars.push_back(reader.fast_fields().columnar_ptr());
    // Rows are addressed by document number.
    if (columnars.back()->num_docs() != reader.max_doc()) {
      corrupt_source(reader, std::string("column file holds ") + std::to_string(columnars.back()->num_docs()) +
                                 " rows, the segment " + std::to_string(reader.max_doc()) + " documents");
    }
  }
  const std::vector<std::pair<std::string, columnar::ColumnType>> required_columns =
      extract_fast_field_required_columns(schema_);
  const columnar::MergeRowOrder merge_row_order = convert_to_merge_order(columnars, std::move(doc_id_mapping));
  io_errors_as_scrivel_errors(
      [&] { columnar::merge_columnar(columnars, required_columns, merge_row_order, fast_field_write); });
}

std::vector<std::pair<std::string, columnar::ColumnType>> extract_fast_field_required_columns(
    const schema::Schema& schema) {
  std::vector<std::pair<std::string, columnar::ColumnType>> columns;
  for (const auto& [field, entry] : schema.fields()) {
    if (!entry->is_fast()) continue;
    // A field kind without a column type of its own is left out of the list; it is not an error.
    if (const auto type = fastfield::fast_field_column_type(entry->field_type().kind())) {
      columns.emplace_back(entry->name(), *type);
    }
  }
  return columns;
}

columnar::MergeRowOrder convert_to_merge_order(
    const std::vector<std::shared_ptr<const columnar::ColumnarReader>>& columnars, SegmentDocIdMapping doc_id_mapping) {
  // Without deletes the sources' row counts alone settle the order, so no address per row is
  // built.
  if (doc_id_mapping.mapping_type == MappingType::Stacked) return columnar::StackMergeOrder::stack(columnars);
  columnar::ShuffleMergeOrder order;
  order.new_row_id_to_old_row_id.reserve(doc_id_mapping.new_doc_id_to_old_doc_addr.size());
  for (const DocAddress& old : doc_id_mapping.new_doc_id_to_old_doc_addr) {
    // The segment ordinal doubles as the position in columnars, which holds because
    // write_fast_fields fills that list in readers_ order.
    order.new_row_id_to_old_row_id.push_back(columnar::RowAddr{old.segment_ord, old.doc_id});
  }
  order.alive_bitsets = std::move(doc_id_mapping.alive_bitsets);
  return order;
}

}  // namespace scrivel::indexer
