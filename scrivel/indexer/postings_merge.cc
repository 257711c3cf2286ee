/*
 * Merges the postings of several segments into one serializer. write_postings builds the tables
 * from old to new document numbers, then hands them with each indexed field to a routine that
 * walks the sources' term dictionaries together. Each term takes two passes over its segments: the
 * first counts alive documents and picks the segments to keep, the second remaps and writes their
 * documents, because the serializer wants the count before the first document. Segment ordinals
 * tie everything together: readers, field readers, term streams and number tables must stay in the
 * same order. Inconsistent source data ends the merge with a data corruption error.
 */
#include "scrivel/indexer/postings_merge.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "scrivel/error/error.h"
#include "scrivel/indexer/merger.h"
#include "scrivel/postings/inverted_index_postings.h"
#include "scrivel/postings/segment_postings.h"
#include "scrivel/termdict/termdict.h"

namespace scrivel::indexer {
namespace {

using error::DataCorruption;
using error::io_errors_as_scrivel_errors;
using error::ScrivelError;

// Being noreturn, it lets the checks below stand as plain ifs: the code after each one may rely on
// the condition holding.
[[noreturn]] void corrupt(std::string comment) {
  throw ScrivelError::data_corruption(DataCorruption::comment_only(std::move(comment)));
}

// The merge of one indexed field. `merged_doc_id_map` gives, per segment
// ordinal and old document, the new number or DELETED_DOC.
void write_postings_for_field(schema::Field field, const schema::FieldType& field_type,
                              InvertedIndexSerializer& serializer,
                              std::optional<fieldnorm::FieldNormReader> fieldnorm_reader,
                              const std::vector<reader::SegmentReader>& readers,
                              const std::vector<std::vector<DocId>>& merged_doc_id_map,
                              const std::function<void()>& throw_if_stopped) {
  std::vector<std::uint32_t> positions_buffer;
  positions_buffer.reserve(1'000);
  DeltaComputer delta_computer;

  // Indexed by segment ordinal like readers, and held for the whole field because postings are
  // read through these readers term by term, long after the streams were made.
  std::vector<std::shared_ptr<const reader::InvertedIndexReader>> field_readers;
  field_readers.reserve(readers.size());
  for (const reader::SegmentReader& reader : readers) field_readers.push_back(reader.inverted_index(field));
  std::vector<termdict::TermStreamer<fst::AlwaysMatch>> streams;
  streams.reserve(field_readers.size());
  for (const auto& field_reader : field_readers) streams.push_back(field_reader->terms().stream());
  termdict::TermMerger merged_terms(std::move(streams));

  // The total is needed before any term is written, since new_field takes it when the field is
  // opened. With deletes it can be an estimate.
  const std::uint64_t total_num_tokens = estimate_total_num_tokens(readers, field);
  postings::FieldSerializer field_serializer = serializer.new_field(field, total_num_tokens, std::move(fieldnorm_reader));
  // An indexed field always has one.
  const schema::IndexRecordOption option = field_type.get_index_record_option().value();

  // Both lists live outside the loop so that their storage is reused from term to term.
  std::vector<std::pair<std::size_t, termdict::TermInfo>> segment_ords_and_term_infos;
  std::vector<std::pair<std::size_t, postings::SegmentPostings>> segment_postings_containing_the_term;
  std::size_t terms_merged = 0;
  while (merged_terms.advance()) {
    // The counter also advances for terms that are dropped later, so a long run of fully deleted
    // terms can still be interrupted. It starts again at zero for each field.
    if (++terms_merged % STOP_CHECK_INTERVAL == 0) throw_if_stopped();
    segment_postings_containing_the_term.clear();
    std::uint32_t total_doc_freq = 0;
    merged_terms.current_segment_ords_and_term_infos(&segment_ords_and_term_infos);
    for (const auto& [segment_ord, term_info] : segment_ords_and_term_infos) {
      const reader::SegmentReader& reader = readers[segment_ord];
      postings::SegmentPostings segment_postings =
          postings::read_postings_from_terminfo(*field_readers[segment_ord], term_info, option);
      const fastfield::AliveBitSet* alive = reader.alive_bitset();
      // Deleted documents must not count here, because the second pass skips them and the total
      // announced to new_term has to match the documents written. With 3 documents in one segment,
      // 1 of them deleted, and 2 in another, the total is 4.
      const std::uint32_t doc_freq =
          alive != nullptr ? segment_postings.doc_freq_given_deletes(alive->bitset()) : segment_postings.doc_freq();
      // Keeps the sum below 2^31: the segments' documents are.
      if (doc_freq > reader.max_doc()) {
        corrupt(std::string("term of ") + std::to_string(doc_freq) + " documents in a segment of " +
                std::to_string(reader.max_doc()));
      }
      // A segment left without alive documents for this term also stays out of the frequency check
      // below.
      if (doc_freq == 0) continue;
      total_doc_freq += doc_freq;
      segment_postings_containing_the_term.emplace_back(segment_ord, std::move(segment_postings));
    }
    // Every document holding the term is deleted: the term goes.
    if (total_doc_freq == 0) continue;

    const auto carries_freqs = [](postings::SegmentPostings& p) { return !p.block_cursor().freqs().empty(); };
    // A nonzero total means at least one segment was kept, so front() exists. The answer is read
    // from the postings themselves rather than from option, and new_term takes a single flag for
    // the whole term, hence the comparison with every kept segment.
    const bool has_term_freq = carries_freqs(segment_postings_containing_the_term.front().second);
    for (auto& kept : segment_postings_containing_the_term) {
      if (carries_freqs(kept.second) != has_term_freq) corrupt("Term freqs are inconsistent across segments");
    }

    field_serializer.new_term(merged_terms.key(), total_doc_freq, has_term_freq);
    // New numbers rise with old ones and from segment to segment, so the
    // documents of a well-formed term arrive in increasing order.
    std::optional<DocId> last_written;
    for (auto& [segment_ord, segment_postings] : segment_postings_containing_the_term) {
      const std::vector<DocId>& doc_map = merged_doc_id_map[segment_ord];
      for (DocId doc = segment_postings.doc(); doc != postings::END_OF_DOCS; doc = segment_postings.advance()) {
        // Document numbers come from the file: check before they index the map.
        if (doc >= doc_map.size()) {
          corrupt(std::string("postings name document ") + std::to_string(doc) + " of a segment of " +
                  std::to_string(doc_map.size()));
        }
        const DocId remapped_doc_id = doc_map[doc];
        // Skipped before the order check, so last_written follows only documents that were really
        // written.
        if (remapped_doc_id == DELETED_DOC) continue;
        // Equal numbers are refused as well as smaller ones: after 7, both 7 and 5 fail while 8
        // passes. The optional lets document 0 come first.
        if (last_written && remapped_doc_id <= *last_written) corrupt("postings documents out of order");
        last_written = remapped_doc_id;
        std::uint32_t term_freq = 0;
        if (has_term_freq) {
          segment_postings.positions(positions_buffer);
          term_freq = segment_postings.term_freq();
        } else {
          // The buffer still holds the previous document's positions. Emptied, it agrees with a
          // term_freq of 0 in the check below.
          positions_buffer.clear();
        }
        // A damaged term entry can point at no positions for a term that
        // occurs: the merged segment would have fewer than it claims.
        if (option.has_positions() && positions_buffer.size() != term_freq) {
          corrupt(std::string("a term occurring ") + std::to_string(term_freq) + " times has " +
                  std::to_string(positions_buffer.size()) + " positions");
        }
        // Positions 3, 7, 12 go out as 3, 4, 5. The span points into delta_computer's own buffer,
        // which the next document overwrites.
        field_serializer.write_doc(remapped_doc_id, term_freq, delta_computer.compute_delta(positions_buffer));
      }
    }
    field_serializer.close_term();
  }
  field_serializer.close();
}

}  // namespace

std::uint64_t estimate_total_num_tokens_in_single_segment(const reader::SegmentReader& reader, schema::Field field) {
  const std::uint64_t stored_total = reader.inverted_index(field)->total_num_tokens();
  if (!reader.has_deletes()) return stored_total;
  // Norms are preferred over scaling because they reflect the lengths of the documents that
  // remain, not just how many there are.
  const bool has_fieldnorms =
      io_errors_as_scrivel_errors([&] { return reader.fieldnorm_readers().get_field(field).has_value(); });
  if (has_fieldnorms) {
    const fieldnorm::FieldNormReader fieldnorms = reader.get_fieldnorms_reader(field);
    // Counting documents per one-byte norm id first means each id is decoded once, not once per
    // document. If three alive documents have an id standing for 10 tokens and one has an id
    // standing for 40, the total is 70.
    std::array<std::uint64_t, 256> count_per_id{};
    reader.alive_bitset()->bitset().for_each([&](DocId doc) { ++count_per_id[fieldnorms.fieldnorm_id(doc)]; });
    std::uint64_t total = 0;
    for (std::size_t id = 0; id < count_per_id.size(); ++id) {
      total += count_per_id[id] * fieldnorm::FieldNormReader::id_to_fieldnorm(static_cast<std::uint8_t>(id));
    }
    return total;
  }
  // Keeps the division below from having a zero divisor.
  if (reader.max_doc() == 0) return 0;
  const double alive_share =
      std::min(1.0, static_cast<double>(reader.num_docs()) / static_cast<double>(reader.max_doc()));
  // With 1000 stored tokens and 30 of 40 documents alive the result is 750; a fraction is cut off.
  // The cap at 1.0 keeps the estimate from exceeding the stored total.
  return static_cast<std::uint64_t>(static_cast<double>(stored_total) * alive_share);
}

std::uint64_t estimate_total_num_tokens(const std::vector<reader::SegmentReader>& readers, schema::Field field) {
  std::uint64_t total = 0;
  for (const reader::SegmentReader& reader : readers) total += estimate_total_num_tokens_in_single_segment(reader, field);
  return total;
}

void IndexMerger::write_postings(InvertedIndexSerializer& serializer, const reader::FieldNormReaders& fieldnorm_readers,
                                 const SegmentDocIdMapping& doc_id_mapping) const {
  // Built once for all fields: it depends on the documents only.
  const std::vector<std::vector<DocId>> merged_doc_id_map = old_to_new_doc_ids(doc_id_mapping, readers_);
  io_errors_as_scrivel_errors([&] {
    for (const auto& [field, entry] : schema_.fields()) {
      std::optional<fieldnorm::FieldNormReader> fieldnorm_reader = fieldnorm_readers.get_field(field);
      // The field merge unwraps the record option without a check, which holds only for indexed
      // fields.
      if (!entry->is_indexed()) continue;
      write_postings_for_field(field, entry->field_type(), serializer, std::move(fieldnorm_reader), readers_,
                               merged_doc_id_map, [this] { throw_if_stopped(); });
    }
  });
}

}  // namespace scrivel::indexer
