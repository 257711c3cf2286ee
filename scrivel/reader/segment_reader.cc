/*
 * Opens a segment's component files once and hands out readers over them.
 * open_with_custom_alive_set gathers the parts in a fixed order, checks the deletes file against
 * the segment's document count and passes the result to the constructor; with_deletes_of copies
 * such a reader and replaces only what depends on deletes. Inverted index readers are built on
 * request by build_inverted_index and kept in a cache behind a shared mutex, which copies share.
 * Failures from opening and parsing files are turned into ScrivelError on the way out.
 */
#include "scrivel/reader/segment_reader.h"

#include <mutex>
#include <string>
#include <utility>

#include "scrivel/common/debug_text.h"
#include "scrivel/common/io_error.h"
#include "scrivel/common/panic.h"
#include "scrivel/directory/directory_error.h"
#include "scrivel/error/error.h"
#include "src/base/endian.h"

namespace scrivel::reader {

using error::ScrivelError;
using index::SegmentComponent;

namespace {

// Gives a component that cannot be opened the error type callers expect. Positions bypass this
// helper, because their absence is tolerated at open.
common::FileSlice open_component(const index::Segment& segment, SegmentComponent component) {
  try {
    return segment.open_read(component);
  } catch (const directory::OpenReadError& e) {
    throw directory::to_scrivel_error(e);
  }
}

directory::CompositeFile open_composite(const common::FileSlice& file) {
  return error::io_errors_as_scrivel_errors([&] { return directory::CompositeFile::open(file); });
}

// Decides by the meta alone: a record with a delete opstamp but no deleted documents yields no
// set, and no file is looked for.
std::optional<fastfield::AliveBitSet> open_deletes(const index::Segment& segment) {
  const index::SegmentMeta& meta = segment.meta();
  if (!meta.has_deletes()) return std::nullopt;
  const common::FileSlice file = open_component(segment, SegmentComponent::Delete);
  fastfield::AliveBitSet alive = error::io_errors_as_scrivel_errors([&] { return fastfield::AliveBitSet::open(file.read_bytes()); });
  // Queries test documents below max_doc against these bits: a set over
  // fewer documents would have them read past its words.
  if (alive.bitset().max_value() != meta.max_doc()) {
    throw ScrivelError::data_corruption(error::DataCorruption(
        meta.relative_path(SegmentComponent::Delete),
        "deletes file covers " + std::to_string(alive.bitset().max_value()) + " documents, the segment holds " +
            std::to_string(meta.max_doc())));
  }
  return alive;
}

std::string field_name_debug(const schema::Schema& schema, schema::Field field) {
  return common::debug_quoted(schema.get_field_entry(field).name());
}

ScrivelError missing_part(const schema::Schema& schema, schema::Field field, const char* what) {
  std::string comment = "Failed to open field ";
  comment += field_name_debug(schema, field);
  comment += "'s ";
  comment += what;
  comment += " in the composite file. Has the schema been modified?";
  return ScrivelError::data_corruption(error::DataCorruption::comment_only(std::move(comment)));
}

}  // namespace

// With one set present that set is the result; with two, a document survives only if both hold it.
// Sizes are compared before the words are combined, so 100 stored documents against 64 custom ones
// throw.
std::optional<fastfield::AliveBitSet> intersect_alive_bitset(std::optional<fastfield::AliveBitSet> stored,
                                                             const fastfield::AliveBitSet* custom) {
  if (custom == nullptr) return stored;
  if (!stored) return *custom;
  const common::ReadOnlyBitSet& a = stored->bitset();
  const common::ReadOnlyBitSet& b = custom->bitset();
  if (a.max_value() != b.max_value() || a.num_words() != b.num_words()) {
    throw ScrivelError::data_corruption(error::DataCorruption::comment_only(
        "the deletes file covers " + std::to_string(a.max_value()) + " documents, the extra alive set " +
        std::to_string(b.max_value())));
  }
  return fastfield::AliveBitSet::from_bitset(common::intersect_bitsets(a, b));
}

SegmentReader SegmentReader::open_with_custom_alive_set(const index::Segment& segment,
                                                        const fastfield::AliveBitSet* custom_bitset) {
  const schema::Schema& schema = segment.index().schema();
  directory::CompositeFile termdict = open_composite(open_component(segment, SegmentComponent::Terms));
  common::FileSlice store_file = open_component(segment, SegmentComponent::Store);
  directory::CompositeFile postings = open_composite(open_component(segment, SegmentComponent::Postings));
  directory::CompositeFile positions = directory::CompositeFile::empty();
  std::optional<common::FileSlice> positions_file;
  // Opened directly, not through open_component, so the failure can be dropped here; positions
  // then stays the empty composite file, and inverted_index fails later for a field with postings.
  try {
    positions_file = segment.open_read(SegmentComponent::Positions);
  } catch (const directory::OpenReadError&) {
    // A segment may lack positions altogether; only a field that needs
    // them reports it.
  }
  if (positions_file) positions = open_composite(*positions_file);
  const common::FileSlice fast_file = open_component(segment, SegmentComponent::FastFields);
  auto fast_fields = error::io_errors_as_scrivel_errors(
      [&] { return std::make_shared<const fastfield::FastFieldReaders>(fastfield::FastFieldReaders::open(fast_file, schema)); });
  const common::FileSlice fieldnorm_file = open_component(segment, SegmentComponent::FieldNorms);
  FieldNormReaders fieldnorms = error::io_errors_as_scrivel_errors([&] { return FieldNormReaders::open(fieldnorm_file); });
  // The combined set becomes the reader's only one: num_docs, is_deleted and doc_ids_alive all
  // follow it.
  std::optional<fastfield::AliveBitSet> alive = intersect_alive_bitset(open_deletes(segment), custom_bitset);
  return SegmentReader(segment, Parts{std::move(termdict), std::move(store_file), std::move(postings),
                                      std::move(positions), std::move(fast_fields), std::move(fieldnorms),
                                      std::move(alive)});
}

// Norms, columns and postings are kept from this reader and go by document number, so another
// segment or another max_doc would pair them with the wrong bits; hence the panic before anything
// is copied.
SegmentReader SegmentReader::with_deletes_of(const index::Segment& segment) const {
  const index::SegmentMeta& meta = segment.meta();
  if (meta.id() != segment_id_ || meta.max_doc() != max_doc_) {
    common::panic("the deletes of segment " + meta.id().uuid_string() + " with " + std::to_string(meta.max_doc()) +
                  " documents read for the reader of segment " + segment_id_.uuid_string() + " with " +
                  std::to_string(max_doc_));
  }
  // The copy takes the cache pointer along, so an inverted index cached through either reader
  // serves both.
  SegmentReader reader = *this;
  // These three fields change together: num_docs_ is the count of the set just read, and falls
  // back to max_doc_ when the new record has no deletes.
  reader.alive_bitset_opt_ = open_deletes(segment);
  reader.delete_opstamp_ = meta.delete_opstamp();
  reader.num_docs_ =
      reader.alive_bitset_opt_ ? static_cast<DocId>(reader.alive_bitset_opt_->num_alive_docs()) : max_doc_;
  return reader;
}

// Members are initialised in declaration order, which num_docs_ relies on: max_doc_ is already
// set, and parts.alive_bitset has not yet been moved into alive_bitset_opt_.
SegmentReader::SegmentReader(const index::Segment& segment, Parts parts)
    : inv_idx_reader_cache_(std::make_shared<InvertedIndexCache>()),
      segment_id_(segment.id()),
      delete_opstamp_(segment.meta().delete_opstamp()),
      max_doc_(segment.meta().max_doc()),
      num_docs_(parts.alive_bitset ? static_cast<DocId>(parts.alive_bitset->num_alive_docs()) : max_doc_),
      termdict_composite_(std::move(parts.termdict_composite)),
      postings_composite_(std::move(parts.postings_composite)),
      positions_composite_(std::move(parts.positions_composite)),
      fast_fields_readers_(std::move(parts.fast_fields_readers)),
      fieldnorm_readers_(std::move(parts.fieldnorm_readers)),
      store_file_(std::move(parts.store_file)),
      alive_bitset_opt_(std::move(parts.alive_bitset)),
      schema_(segment.index().schema()) {}

std::vector<DocId> SegmentReader::doc_ids_alive() const {
  std::vector<DocId> ids;
  ids.reserve(num_docs_);
  for (DocId doc = 0; doc < max_doc_; ++doc) {
    if (!is_deleted(doc)) ids.push_back(doc);
  }
  return ids;
}

store::StoreReader SegmentReader::get_store_reader(std::size_t cache_num_blocks) const {
  return error::io_errors_as_scrivel_errors([&] { return store::StoreReader::open(store_file_, cache_num_blocks); });
}

fieldnorm::FieldNormReader SegmentReader::get_fieldnorms_reader(schema::Field field) const {
  std::optional<fieldnorm::FieldNormReader> reader = error::io_errors_as_scrivel_errors([&] { return fieldnorm_readers_.get_field(field); });
  if (reader) {
    // Scorers look up the norm of any document of the segment.
    if (reader->num_docs() != max_doc_) {
      throw ScrivelError::data_corruption(error::DataCorruption::comment_only(
          "field norms of " + std::to_string(reader->num_docs()) + " documents in a segment of " +
          std::to_string(max_doc_)));
    }
    return *reader;
  }
  std::string message = "Field norm not found for field ";
  message += field_name_debug(schema_, field);
  message += ". Was the field set to record norm during indexing?";
  throw ScrivelError::schema_error(std::move(message));
}

// Looks in the cache under a shared lock, so lookups of cached fields do not block one another.
// The lock ends with the inner block, because build_inverted_index takes the same mutex
// exclusively and would deadlock if it were still held.
std::shared_ptr<const InvertedIndexReader> SegmentReader::inverted_index(schema::Field field) const {
  {
    std::shared_lock lock(inv_idx_reader_cache_->lock);
    auto it = inv_idx_reader_cache_->readers.find(field);
    if (it != inv_idx_reader_cache_->readers.end()) return it->second;
  }
  return build_inverted_index(field);
}

std::shared_ptr<const InvertedIndexReader> SegmentReader::build_inverted_index(schema::Field field) const {
  const std::optional<schema::IndexRecordOption> record_option =
      schema_.get_field_entry(field).field_type().get_index_record_option();
  const std::optional<common::FileSlice> postings_file = postings_composite_.open_read(field);
  // Either way there is nothing to search. The empty reader keeps the schema's record option where
  // there is one and falls back to Basic for a field that is not indexed.
  if (!record_option || !postings_file) {
    return std::make_shared<const InvertedIndexReader>(
        InvertedIndexReader::empty(record_option.value_or(schema::IndexRecordOption::Basic)));
  }
  const std::optional<common::FileSlice> termdict_file = termdict_composite_.open_read(field);
  if (!termdict_file) throw missing_part(schema_, field, "term dictionary");
  // Asked of a field with postings whatever its record option, so one indexed without positions
  // still needs a part here, which may be empty.
  const std::optional<common::FileSlice> positions_file = positions_composite_.open_read(field);
  if (!positions_file) throw missing_part(schema_, field, "positions");
  auto reader = error::io_errors_as_scrivel_errors([&] {
    termdict::TermDictionary termdict = termdict::TermDictionary::open(*termdict_file);
    // The part starts with an 8-byte little-endian token count, and the dictionary's postings
    // ranges count from the byte after it. The length is tested first, so split and load_le have
    // their 8 bytes; a 7-byte part throws IoError, which the wrapper converts.
    if (postings_file->len() < 8) throw common::IoError(common::IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    auto [header, postings] = postings_file->split(8);
    const common::SharedBytes header_bytes = header.read_bytes();
    const auto total_num_tokens = ruvonex::base::load_le<std::uint64_t>(header_bytes.data());
    return std::make_shared<const InvertedIndexReader>(std::move(termdict), std::move(postings), *positions_file,
                                                       *record_option, total_num_tokens);
  });
  // Taken only for the insert, so opening the dictionary does not hold up lookups of other fields.
  std::unique_lock lock(inv_idx_reader_cache_->lock);
  inv_idx_reader_cache_->readers[field] = reader;
  return reader;
}

}  // namespace scrivel::reader
