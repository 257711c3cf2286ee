// Composite files: several independent parts in one segment file, each
// addressed by a field and an index within the field (always 0 for the
// files the engine writes). Body layout (the file footer follows on disk):
//
//   parts back to back | part table (F bytes) | F: u32 LE
//   part table: count VInt, then per part: offset delta VInt (from the
//   previous part's start), field u32 LE, idx VInt
//
// A part runs from its start to the next part's start; the last one ends
// where the table begins.
//
// Format: docs/text_index_format.md
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "scrivel/common/file_slice.h"
#include "scrivel/common/writer.h"
#include "scrivel/directory/directory.h"
#include "scrivel/schema/field.h"

namespace scrivel::directory {

struct FileAddr {
  schema::Field field;
  std::uint64_t idx = 0;

  friend auto operator<=>(const FileAddr&, const FileAddr&) = default;
};

class CompositeWrite {
 public:
  // Appends to the file and counts the body written so far; a plain
  // common::Write, so that any part can be handed to a serializer.
  class PartWriter final : public common::Write {
   public:
    explicit PartWriter(common::TerminatingBufWriter* file) : file_(file) {}
    std::size_t write(common::Bytes bytes) override {
      const std::size_t n = file_->write(bytes);
      written_bytes_ += n;
      return n;
    }
    void write_all(common::Bytes bytes) override {
      file_->write_all(bytes);
      written_bytes_ += bytes.size();
    }
    void flush() override { file_->flush(); }
    std::uint64_t written_bytes() const { return written_bytes_; }

   private:
    common::TerminatingBufWriter* file_;  // owned by the CompositeWrite
    std::uint64_t written_bytes_ = 0;     // counts nothing a failed write_all rejected
  };

  // Over a freshly opened file; nothing written yet.
  static CompositeWrite wrap(WritePtr file) { return CompositeWrite(std::move(file)); }

  // Starts the part (field, 0) at the current position and returns the
  // writer to append its bytes to; valid until the next call or close().
  PartWriter& for_field(schema::Field field) { return for_field_with_idx(field, 0); }
  // Opening one address twice is a caller's error (Panic).
  PartWriter& for_field_with_idx(schema::Field field, std::uint64_t idx);

  // Writes the part table and its length, then flushes and terminates the
  // file. Throws common::IoError; the writer is finished either way.
  void close();

 private:
  explicit CompositeWrite(WritePtr file) : file_(std::move(file)), write_(file_.get()) {}

  WritePtr file_;                                            // null once closed
  PartWriter write_;                                         // counts the body written so far
  std::vector<std::pair<FileAddr, std::uint64_t>> offsets_;  // start of each part, in opening order
};

class CompositeFile {
 public:
  // Reads the part table. Throws common::IoError for a table that is cut
  // short ("Reach end of buffer while reading VInt", or UnexpectedEof inside
  // a field number) or that contradicts the body's size (InvalidData).
  static CompositeFile open(const common::FileSlice& data);
  // No parts, no data; for a segment without a file of that kind.
  static CompositeFile empty() { return CompositeFile(common::FileSlice::empty(), {}); }

  // The part's bytes (shared, not copied); nothing for an address never
  // written, an empty slice for a part written empty.
  std::optional<common::FileSlice> open_read(schema::Field field) const {
    return open_read_with_idx(field, 0);
  }
  std::optional<common::FileSlice> open_read_with_idx(schema::Field field, std::uint64_t idx) const;

 private:
  CompositeFile(common::FileSlice data, std::map<FileAddr, common::ByteRange> offsets_index)
      : data_(std::move(data)), offsets_index_(std::move(offsets_index)) {}

  common::FileSlice data_;                               // the parts, without the table
  std::map<FileAddr, common::ByteRange> offsets_index_;  // ranges within data_
};

}  // namespace scrivel::directory
