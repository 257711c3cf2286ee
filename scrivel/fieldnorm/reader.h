// Reads field norms back by document: from the part of one field in a
// segment's field-norm file (one id byte per document), or as one constant id
// for every document (for a field without a part, or when scoring is off).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "scrivel/common/file_slice.h"
#include "scrivel/common/panic.h"
#include "scrivel/common/shared_bytes.h"
#include "scrivel/error/error.h"
#include "scrivel/fieldnorm/code.h"
#include "scrivel/schema/field.h"

namespace scrivel::fieldnorm {

class FieldNormReader {
 public:
  // The reader of one field's part: byte d is the id of document d. A part
  // that cannot be read throws ScrivelError (I/O error).
  static FieldNormReader open(const common::FileSlice& part);

  // Every one of `num_docs` documents has the id of `fieldnorm`.
  static FieldNormReader constant(std::uint32_t num_docs, std::uint32_t fieldnorm);

  explicit FieldNormReader(common::SharedBytes bytes) : data_(std::move(bytes)) {}

  // The id of document `doc`, which must be below num_docs() (every part
  // holds one byte per document of its segment).
  std::uint8_t fieldnorm_id(std::uint32_t doc) const {
    if (const auto* bytes = std::get_if<common::SharedBytes>(&data_)) {
      if (doc >= bytes->len()) common::panic("field norm of a document beyond the segment");
      return (*bytes)[doc];
    }
    return std::get<Const>(data_).fieldnorm_id;
  }

  // The field length that document `doc`'s id stands for.
  std::uint32_t fieldnorm(std::uint32_t doc) const { return id_to_fieldnorm(fieldnorm_id(doc)); }

  std::uint32_t num_docs() const;

  static constexpr std::uint32_t id_to_fieldnorm(std::uint8_t id) { return fieldnorm::id_to_fieldnorm(id); }

 private:
  struct Const {
    std::uint32_t num_docs;
    std::uint8_t fieldnorm_id;
    std::uint32_t fieldnorm;  // the value of fieldnorm_id
  };

  explicit FieldNormReader(Const constant) : data_(constant) {}

  std::variant<common::SharedBytes, Const> data_;  // FromData or Const
};

// The field norms of a segment, over its opened composite field-norm file.
// `CompositeFile` is the directory layer's composite file: a static
// open(FileSlice) that reads the part table, and open_read(Field) giving the
// optional FileSlice of the field's part 0.
template <class CompositeFile>
class FieldNormReaders {
 public:
  // Reads the part table of the whole file; the composite file's read errors
  // (ScrivelError, I/O) pass through.
  static FieldNormReaders open(const common::FileSlice& file) {
    return FieldNormReaders(std::make_shared<const CompositeFile>(CompositeFile::open(file)));
  }

  // Nothing when the file has no part for the field.
  std::optional<FieldNormReader> get_field(schema::Field field) const {
    std::optional<common::FileSlice> part = data_->open_read(field);
    if (!part) return std::nullopt;
    return FieldNormReader::open(*part);
  }

 private:
  explicit FieldNormReaders(std::shared_ptr<const CompositeFile> data) : data_(std::move(data)) {}

  std::shared_ptr<const CompositeFile> data_;
};

}  // namespace scrivel::fieldnorm
