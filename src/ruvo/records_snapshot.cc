#include "src/ruvo/records_snapshot.h"

#include <array>
#include <cstring>
#include <limits>

#include "src/base/atomic_replace.h"
#include "src/base/buffered_writer.h"
#include "src/base/byte_reader.h"
#include "src/base/endian.h"
#include "src/ruvo/error.h"
#include "src/types/compact/utf8.h"

namespace ruvonex::ruvo::file {
namespace {

constexpr std::uint32_t MAX_ENTRIES = 100000000;
constexpr std::uint32_t MAX_ID_LEN = 65536;
constexpr std::uint32_t MAX_BLOB_LEN = 16777216;
constexpr std::size_t BUFFER_SIZE = 1 << 20;

std::uint32_t checked_u32(std::size_t v, const char* what, const std::string& path) {
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    throw RuvoError(ErrorKind::InvalidData, std::string(what) + " exceeds u32::MAX", path);
  }
  return static_cast<std::uint32_t>(v);
}

void write_bitmap(base::BufferedWriter& out, const Bitmap& bitmap, const std::string& path) {
  const auto bytes = portable_bitmap_bytes(bitmap);
  out.write_le(checked_u32(bytes.size(), "bitmap length", path));
  out.write(bytes.data(), bytes.size());
}

// Thrown inside the reader for a file that is to be ignored.
struct Unusable {};

[[noreturn]] void unusable(const base::ShortRead&) { throw Unusable{}; }

}  // namespace

void write_records_snapshot(const std::string& path, const RecordSource& records,
                            const Bitmap& dirty, std::uint64_t epoch) try {
  base::replace_atomically(path, [&](const base::File& file) {
    base::BufferedWriter out(&file, BUFFER_SIZE);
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
  });
} catch (const base::IoError& e) {
  throw io_error(e);
}

std::optional<SlimRecordsSnapshot> load_records_snapshot(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = base::read_file(path);
  } catch (const base::IoError&) {
    return std::nullopt;
  }
  if (bytes.size() < 8 || std::memcmp(bytes.data(), "RREC", 4) != 0 ||
      base::load_le<std::uint32_t>(bytes.data() + 4) != RECORDS_SNAPSHOT_VERSION) {
    return std::nullopt;
  }
  base::ByteReader c(std::span<const std::uint8_t>(bytes), unusable, 8);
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
