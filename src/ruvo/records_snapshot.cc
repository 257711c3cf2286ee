#include "src/ruvo/records_snapshot.h"

#include <array>
#include <cstring>
#include <limits>

#include "src/base/endian.h"
#include "src/ruvo/error.h"
#include "src/ruvo/posix.h"
#include "src/types/compact/utf8.h"

namespace ruvonex::ruvo::file {
namespace {

constexpr std::uint32_t MAX_ENTRIES = 100000000;
constexpr std::uint32_t MAX_ID_LEN = 65536;
constexpr std::uint32_t MAX_BLOB_LEN = 16777216;
constexpr std::size_t BUFFER_SIZE = 1 << 20;

// Sequential writes through one buffer; the counts that precede their
// entries are patched in place once the entries are known.
class BufferedFile {
 public:
  explicit BufferedFile(posix::File* file) : file_(file) { buffer_.reserve(BUFFER_SIZE); }
  std::uint64_t position() const { return flushed_ + buffer_.size(); }
  void write(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (buffer_.size() + n > BUFFER_SIZE) flush();
    if (n >= BUFFER_SIZE) {
      file_->write_all_at({p, n}, flushed_);
      flushed_ += n;
      return;
    }
    buffer_.insert(buffer_.end(), p, p + n);
  }
  template <typename T>
  void write_le(T v) {
    std::uint8_t b[sizeof(T)];
    base::store_le(b, v);
    write(b, sizeof(T));
  }
  void flush() {
    file_->write_all_at(buffer_, flushed_);
    flushed_ += buffer_.size();
    buffer_.clear();
  }

 private:
  posix::File* const file_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t flushed_ = 0;
};

std::uint32_t checked_u32(std::size_t v, const char* what, const std::string& path) {
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    throw RuvoError(ErrorKind::InvalidData, std::string(what) + " exceeds u32::MAX", path);
  }
  return static_cast<std::uint32_t>(v);
}

void write_bitmap(BufferedFile& out, const Bitmap& bitmap, const std::string& path) {
  const auto bytes = portable_bitmap_bytes(bitmap);
  out.write_le(checked_u32(bytes.size(), "bitmap length", path));
  out.write(bytes.data(), bytes.size());
}

// A bounds-checked little-endian reader; throws on running out.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
  std::span<const std::uint8_t> take(std::size_t n) {
    if (b_.size() - pos_ < n) throw RuvoError(ErrorKind::UnexpectedEof, EOF_MESSAGE);
    auto out = b_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::uint32_t u32() { return base::load_le<std::uint32_t>(take(4).data()); }
  std::size_t remaining() const { return b_.size() - pos_; }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// Thrown inside the reader for a file that is to be ignored.
struct Unusable {};

}  // namespace

void write_records_snapshot(const std::string& path, const RecordSource& records,
                            const Bitmap& dirty, std::uint64_t epoch) {
  const std::string tmp_path = path + ".tmp";
  {
    posix::File file = posix::File::open(tmp_path, O_WRONLY | O_CREAT | O_TRUNC);
    BufferedFile out(&file);
    const std::array<std::uint8_t, 8> head = {'R', 'R', 'E', 'C', RECORDS_SNAPSHOT_VERSION, 0, 0, 0};
    out.write(head.data(), head.size());

    const std::uint64_t id_count_at = out.position();
    out.write_le(std::uint32_t{0});
    std::size_t ids = 0;
    records.for_each_id([&](std::string_view id, std::uint32_t slot) {
      out.write_le(checked_u32(id.size(), "id length", path));
      out.write(id.data(), id.size());
      out.write_le(slot);
      ++ids;
    });
    write_bitmap(out, records.deleted_bitmap(), path);

    const std::uint64_t metadata_count_at = out.position();
    out.write_le(std::uint32_t{0});
    std::size_t metadata_count = 0;
    records.for_each_metadata([&](std::uint32_t slot, const types::JsonValue& metadata) {
      std::string json;
      try {
        json = metadata.dump();
      } catch (const types::JsonError& e) {
        throw RuvoError(ErrorKind::InvalidData, e.what(), path);
      }
      out.write_le(slot);
      out.write_le(checked_u32(json.size(), "metadata length", path));
      out.write(json.data(), json.size());
      ++metadata_count;
    });
    write_bitmap(out, dirty, path);
    out.write_le(epoch);
    out.flush();

    std::array<std::uint8_t, 4> count;
    base::store_le(count.data(), checked_u32(ids, "id count", path));
    file.write_all_at(count, id_count_at);
    base::store_le(count.data(), checked_u32(metadata_count, "metadata count", path));
    file.write_all_at(count, metadata_count_at);
    file.sync();
  }
  try {
    posix::rename(tmp_path, path);
  } catch (...) {
    try {
      posix::remove_file(tmp_path);
    } catch (const RuvoError&) {
    }
    throw;
  }
  posix::sync_parent_directory(path);
}

std::optional<SlimRecordsSnapshot> load_records_snapshot(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = posix::read_file(path);
  } catch (const RuvoError&) {
    return std::nullopt;
  }
  if (bytes.size() < 8 || std::memcmp(bytes.data(), "RREC", 4) != 0 ||
      base::load_le<std::uint32_t>(bytes.data() + 4) != RECORDS_SNAPSHOT_VERSION) {
    return std::nullopt;
  }
  Cursor c(std::span<const std::uint8_t>(bytes).subspan(8));
  SlimRecordsSnapshot s;
  try {
    auto limited = [&](std::uint32_t limit) {
      const std::uint32_t v = c.u32();
      if (v > limit) throw Unusable{};
      return v;
    };
    auto bitmap = [&] {
      const std::uint32_t length = limited(MAX_BLOB_LEN);
      auto decoded = decode_portable_bitmap(c.take(length));
      if (!decoded) throw Unusable{};
      return std::move(*decoded);
    };
    const std::uint32_t ids = limited(MAX_ENTRIES);
    for (std::uint32_t i = 0; i < ids; ++i) {
      const std::uint32_t length = limited(MAX_ID_LEN);
      auto raw = c.take(length);
      std::string id(raw.begin(), raw.end());
      if (!types::compact::is_valid_utf8(id)) throw Unusable{};
      s.id_to_slot.insert_or_assign(std::move(id), c.u32());
    }
    s.deleted = bitmap_to_vector(bitmap());
    const std::uint32_t metadata_count = limited(MAX_ENTRIES);
    for (std::uint32_t i = 0; i < metadata_count; ++i) {
      const std::uint32_t slot = c.u32();
      const std::uint32_t length = limited(MAX_BLOB_LEN);
      auto raw = c.take(length);
      try {
        s.metadata.insert_or_assign(
            slot, types::JsonValue::parse({reinterpret_cast<const char*>(raw.data()), raw.size()}));
      } catch (const types::JsonError&) {
        // Metadata that does not parse is left out; the record stays.
      }
    }
    s.dirty_since_flush = bitmap();
    if (c.remaining() >= 8) s.wal_truncation_epoch = base::load_le<std::uint64_t>(c.take(8).data());
  } catch (const Unusable&) {
    return std::nullopt;
  } catch (const RuvoError&) {
    return std::nullopt;
  }
  return s;
}

}  // namespace ruvonex::ruvo::file
