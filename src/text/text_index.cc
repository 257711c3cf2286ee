#include "src/text/text_index.h"

#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "scrivel/common/io_error.h"
#include "scrivel/directory/managed_directory.h"
#include "scrivel/error/error.h"
#include "scrivel/index/index.h"
#include "scrivel/index/index_meta.h"
#include "scrivel/postings/postings_writer.h"
#include "scrivel/schema/document/default_document.h"
#include "scrivel/schema/term.h"
#include "scrivel/schema/text_options.h"
#include "src/text/engine_error.h"
#include "src/vector/error/store_error.h"

namespace ruvonex::text {
namespace {

namespace schema = scrivel::schema;
using vector::error::StoreError;
using types::WRITER_BUFFER_UNIT_BYTES;

constexpr const char* ID_FIELD = "id";
constexpr const char* TEXT_FIELD = "text";

// writer_buffer_mb in bytes; a product beyond 64 bits saturates, which the
// writer then refuses as a per-thread share above its maximum.
std::size_t budget_bytes(std::size_t writer_buffer_mb) {
  if (writer_buffer_mb > std::numeric_limits<std::size_t>::max() / WRITER_BUFFER_UNIT_BYTES) {
    return std::numeric_limits<std::size_t>::max();
  }
  return writer_buffer_mb * WRITER_BUFFER_UNIT_BYTES;
}

schema::Field required_field(const schema::Schema& schema, const char* name, const char* invariant) {
  try {
    return schema.get_field(name);
  } catch (const scrivel::error::ScrivelError&) {
    throw StoreError(invariant);
  }
}

// Names an index folder may hold before its first "meta.json" (or a crash
// while it was written) leaves: the lock files, the managed list and
// temporary files of an atomic write. Anything else there without a
// "meta.json" is an index whose "meta.json" is gone.
bool may_precede_meta_file(const std::string& name) {
  return name == ".scrivel-writer.lock" || name == ".scrivel-meta.lock" || name == ".managed.json" ||
         name.starts_with(".tmp");
}

std::string damaged_text_index(const std::string& folder, const std::string& file, const std::string& what) {
  return "The text index in '" + folder + "' is damaged: '" +
         (std::filesystem::path(folder) / file).string() + "' " + what +
         "; nothing was opened. Remove the folder to open the database without its text index";
}

// An index folder without "meta.json" but with files of an index.
void check_meta_file_present(const std::string& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!may_precede_meta_file(name)) {
      throw StoreError(damaged_text_index(folder, "meta.json", "is missing while '" + name + "' is there"));
    }
  }
}

// Every file the last commit lists is there and whole (footer and CRC-32),
// before any reader trusts a byte of it.
void check_committed_files(const scrivel::index::Index& index, const std::string& folder) {
  const scrivel::directory::ManagedDirectory& directory = index.directory();
  for (const scrivel::index::SegmentMeta& segment : index.searchable_segment_metas()) {
    for (const scrivel::index::SegmentComponent component : scrivel::index::ALL_SEGMENT_COMPONENTS) {
      if (component == scrivel::index::SegmentComponent::Delete && !segment.deletes()) continue;
      const std::string file = segment.relative_path(component);
      if (!directory.exists(file)) throw StoreError(damaged_text_index(folder, file, "is missing"));
      try {
        directory.verify_file(file);
      } catch (const std::exception& e) {
        throw StoreError(damaged_text_index(folder, file, std::string("does not read back (") + e.what() + ")"));
      }
    }
  }
}

}  // namespace

schema::Schema TextIndex::create_schema() {
  schema::SchemaBuilder builder;
  builder.add_text_field(ID_FIELD, schema::TextOptions()
                                       .set_indexing_options(schema::TextFieldIndexing()
                                                                 .set_tokenizer("raw")
                                                                 .set_index_option(schema::IndexRecordOption::Basic)
                                                                 .set_fieldnorms(true))
                                       .set_stored());
  builder.add_text_field(
      TEXT_FIELD, schema::TextOptions().set_indexing_options(
                      schema::TextFieldIndexing()
                          .set_tokenizer("default")
                          .set_index_option(schema::IndexRecordOption::WithFreqsAndPositions)
                          .set_fieldnorms(true)));
  return builder.build();
}

TextIndex::TextIndex(scrivel::index::Index index, scrivel::indexer::IndexWriter writer,
                     scrivel::reader::IndexReader reader)
    : reader_(std::move(reader)), writer_(std::move(writer)), index_(std::move(index)) {
  id_field_ = required_field(index_.schema(), ID_FIELD, "id field exists");
  text_field_ = required_field(index_.schema(), TEXT_FIELD, "text field exists");
}

TextIndex TextIndex::start(scrivel::index::Index index, const TextSearchConfig& config) {
  // On failure the writer is dropped on the way out, releasing its lock.
  scrivel::indexer::IndexWriter writer =
      scrivel::indexer::IndexWriter::create(index, budget_bytes(config.writer_buffer_mb));
  // The builder's defaults are the reader settings: no warmers, one warming
  // thread, 100 cached document-store blocks per segment.
  scrivel::reader::IndexReader reader =
      scrivel::reader::IndexReaderBuilder(index).reload_policy(scrivel::reader::ReloadPolicy::OnCommitWithDelay)
          .try_into();
  return TextIndex(std::move(index), std::move(writer), std::move(reader));
}

TextIndex TextIndex::open_with_config(const std::string& path, const TextSearchConfig& config) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw StoreError(scrivel::common::IoError::from_errno(ec.value()));

  return with_engine_errors([&] {
    const schema::Schema schema = create_schema();
    const std::string meta = (std::filesystem::path(path) / "meta.json").string();
    struct ::stat meta_status;
    if (::stat(meta.c_str(), &meta_status) != 0) {
      check_meta_file_present(path);
      return start(scrivel::index::IndexBuilder().schema(schema).create_in_dir(path), config);
    }
    std::optional<scrivel::index::Index> opened;
    try {
      opened.emplace(scrivel::index::Index::open_in_dir(path));
      check_committed_files(*opened, path);
    } catch (const scrivel::error::ScrivelError& e) {
      throw StoreError("The text index in '" + path + "' is damaged: " + e.what() +
                       "; nothing was opened. Remove the folder to open the database without its text index");
    }
    scrivel::index::Index existing = std::move(*opened);
    // The field ids are fixed; an index of another shape would take ids and
    // texts into the wrong fields, so it is refused before its writer lock
    // is taken.
    if (!(existing.schema() == schema)) {
      throw StoreError("The text index in " + path + " does not have the fields \"id\" and \"text\"");
    }
    return start(std::move(existing), config);
  });
}

TextIndex TextIndex::open_in_memory_with_config(const TextSearchConfig& config) {
  return with_engine_errors(
      [&] { return start(scrivel::index::IndexBuilder().schema(create_schema()).create_in_ram(), config); });
}

void TextIndex::check_document(std::string_view id) const {
  // The raw analyzer makes the whole id one token, and a token above the
  // term limit is never indexed: such a document could not be deleted or
  // replaced again, so it is refused before anything is queued.
  if (id.size() > scrivel::postings::MAX_TOKEN_LEN) {
    throw StoreError("Text index ids are limited to " + std::to_string(scrivel::postings::MAX_TOKEN_LEN) +
                     " bytes; got an id of " + std::to_string(id.size()) + " bytes");
  }
}

void TextIndex::index_document(std::string_view id, std::string_view text) {
  check_document(id);
  with_engine_errors([&] {
    // Build first, so that text the document refuses (not UTF-8) leaves the
    // earlier document of the id in place.
    schema::document::CompactDoc document;
    document.add_field_value(id_field_, id);
    document.add_field_value(text_field_, text);
    delete_document(id);
    writer_.add_document(std::move(document));
  });
}

void TextIndex::delete_document(std::string_view id) {
  writer_.delete_term(schema::Term::from_field_text(id_field_, id));
}

void TextIndex::commit() {
  with_engine_errors([&] {
    writer_.commit();
    reader_.reload();
  });
}

}  // namespace ruvonex::text
