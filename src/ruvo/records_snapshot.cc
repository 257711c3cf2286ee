/*
 * Saves the record table to one binary file and reads it back with checks. The writer streams
 * header, ids, deleted set, metadata, dirty set and epoch in a single pass, then fills in the two
 * counts and appends a checksum read back from the file. The loader takes the whole file into
 * memory and walks the same fields in the same order, so a layout change has to be made on both
 * sides. Failed checks while parsing travel as Unusable and leave the loader as InvalidData
 * errors.
 */
#include "src/ruvo/records_snapshot.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "src/base/atomic_replace.h"
#include "src/base/buffered_writer.h"
#include "src/base/byte_reader.h"
#include "src/base/bytes.h"
#include "src/base/crc32.h"
#include "src/base/endian.h"
#include "src/base/utf8.h"
#include "src/ruvo/error.h"

namespace ruvonex::ruvo::file {
namespace {

// Writer and loader share these limits, through within_limit and limited. Lowering one would make
// the loader reject files that were written under the higher value.
constexpr std::uint32_t MAX_ENTRIES = 100000000;
constexpr std::uint32_t MAX_ID_LEN = 65536;
constexpr std::uint32_t MAX_BLOB_LEN = 16777216;
constexpr std::size_t BUFFER_SIZE = 1 << 20;

// A value beyond what the reader accepts would make it ignore the whole
// file, and with it every record the file alone holds: the checkpoint fails
// instead.
std::uint32_t within_limit(std::size_t v, std::uint32_t limit, const char* what,
                           const std::string& path) {
  // Compared at full width before the cast: with a 64-bit size_t, 4294967297 would otherwise
  // narrow to 1 and pass.
  if (v > limit) {
    throw RuvoError(ErrorKind::InvalidInput,
                    std::string(what) + " " + std::to_string(v) + " exceeds maximum " +
                        std::to_string(limit),
                    path);
  }
  return static_cast<std::uint32_t>(v);
}

void write_bitmap(base::BufferedWriter& out, const Bitmap& bitmap, const std::string& path) {
  const auto bytes = portable_bitmap_bytes(bitmap);
  out.write_le(within_limit(bytes.size(), MAX_BLOB_LEN, "Bitmap length", path));
  out.write(bytes.data(), bytes.size());
}

// Thrown inside the reader for a file that fails a check.
struct Unusable {
  std::string why;
};

[[noreturn]] void unusable(const base::ShortRead&) { throw Unusable{"cut short"}; }

// Used only to decide whether a repeated slot's later text may replace the earlier one; the parsed
// value is thrown away.
bool parses(std::string_view json) {
  try {
    types::JsonValue::parse(json);
    return true;
  } catch (const types::JsonError&) {
    return false;
  }
}

}  // namespace

// The function-level try turns the base layer's IoError into this layer's error type. A RuvoError
// thrown by the callbacks passes through unchanged.
void write_records_snapshot(const std::string& path, const RecordSource& records,
                            const Bitmap& dirty, std::uint64_t epoch) try {
  base::replace_atomically(path, [&](const base::File& file) {
    base::BufferedWriter out(&file, BUFFER_SIZE);
    // The version byte and the three zeros after it form the little-endian 32-bit number that the
    // loader reads at byte 4.
    const std::array<std::uint8_t, 8> head = {'R', 'R', 'E', 'C', RECORDS_SNAPSHOT_VERSION, 0, 0, 0};
    out.write(head.data(), head.size());

    const std::uint64_t id_count_at = out.position();
    // Placeholder, filled in once the ids have been counted. The count is taken from the callbacks
    // and not from live_count(), since the table may change between two calls and the number has
    // to match the entries written.
    out.write_le(std::uint32_t{0});
    std::size_t ids = 0;
    records.for_each_id([&](std::string_view id, std::uint32_t slot) {
      // An entry is length, bytes, slot: the id "ab" takes 4 + 2 + 4 = 10 bytes.
      out.write_le(within_limit(id.size(), MAX_ID_LEN, "String ID length", path));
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
      out.write_le(within_limit(json.size(), MAX_BLOB_LEN, "Metadata length", path));
      out.write(json.data(), json.size());
      ++metadata_count;
    });
    write_bitmap(out, dirty, path);
    out.write_le(epoch);
    // Has to precede the direct writes and reads below. A placeholder still in the buffer would
    // later overwrite its real count, and the checksum pass would miss buffered bytes.
    out.flush();

    std::array<std::uint8_t, 4> count;
    // An excessive count is noticed only here, after the entries are written, but still inside the
    // callback, so the exception stops the replacement.
    base::store_le(count.data(), within_limit(ids, MAX_ENTRIES, "Id count", path));
    file.write_all_at(count, id_count_at);
    base::store_le(count.data(), within_limit(metadata_count, MAX_ENTRIES, "Metadata count", path));
    file.write_all_at(count, metadata_count_at);
    // The checksum covers the file as it stands, counts included, so it is
    // taken from what was written.
    std::uint32_t crc = 0;
    std::vector<std::uint8_t> chunk(BUFFER_SIZE);
    // Reads back in pieces of at most BUFFER_SIZE: 2.5 MiB takes two full chunks and one of half a
    // MiB. The end is fixed before the checksum is written, so the checksum does not cover itself.
    for (std::uint64_t at = 0, end = out.position(); at < end;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - at));
      file.read_exact_at(std::span(chunk).first(n), at);
      crc = base::crc32_extend(crc, std::span<const std::uint8_t>(chunk).first(n));
      at += n;
    }
    base::store_le(count.data(), crc);
    file.write_all_at(count, out.position());
  });
} catch (const base::IoError& e) {
  throw io_error(e);
}

std::optional<SlimRecordsSnapshot> load_records_snapshot(const std::string& path,
                                                         RecordForm form) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = base::read_file(path);
  } catch (const base::IoError& e) {
    // Having no snapshot is a normal outcome, reported as an empty result; other read failures
    // throw.
    if (e.problem() == base::IoProblem::System && e.code() == ENOENT) return std::nullopt;
    throw io_error(e);
  }
  const auto damaged = [&](const std::string& why) {
    return RuvoError(ErrorKind::InvalidData, "Records snapshot is damaged (" + why + ")", path);
  };
  // The size test comes first because the magic comparison and the version load below touch the
  // first eight bytes.
  if (bytes.size() < 8 || std::memcmp(bytes.data(), "RREC", 4) != 0) {
    throw damaged("no records snapshot header");
  }
  if (const auto version = base::load_le<std::uint32_t>(bytes.data() + 4);
      version != RECORDS_SNAPSHOT_VERSION) {
    throw damaged("version " + std::to_string(version));
  }
  // Parsing starts after the eight header bytes. A read past the end calls unusable, so the reads
  // below need no length checks of their own.
  base::ByteReader c(std::span<const std::uint8_t>(bytes), unusable, 8);
  SlimRecordsSnapshot s;
  try {
    auto limited = [&](std::uint32_t limit, const char* what) {
      const std::uint32_t v = c.u32();
      if (v > limit) throw Unusable{std::string(what) + " " + std::to_string(v) + " over the limit"};
      return v;
    };
    auto bitmap = [&](const char* what) {
      const std::uint32_t length = limited(MAX_BLOB_LEN, what);
      auto decoded = decode_portable_bitmap(c.take(length));
      if (!decoded) throw Unusable{std::string(what) + " does not decode"};
      return std::move(*decoded);
    };
    const std::uint32_t ids = limited(MAX_ENTRIES, "id count");
    // Each id takes at least eight bytes (length and slot).
    if (std::size_t{ids} <= c.remaining() / 8) s.id_to_slot.reserve(ids);
    for (std::uint32_t i = 0; i < ids; ++i) {
      const std::uint32_t length = limited(MAX_ID_LEN, "id length");
      auto raw = c.take(length);
      std::string id(raw.begin(), raw.end());
      if (!base::is_valid_utf8(id)) throw Unusable{"an id is not UTF-8"};
      // The slot follows the id's bytes in the file. Should an id occur twice, the later slot
      // wins.
      s.id_to_slot.insert_or_assign(std::move(id), c.u32());
    }
    s.deleted = bitmap_to_vector(bitmap("deleted set"));
    const std::uint32_t metadata_count = limited(MAX_ENTRIES, "metadata count");
    // Each entry takes at least eight bytes, so a count that the rest of
    // the file cannot hold sizes nothing.
    if (std::size_t{metadata_count} <= c.remaining() / 8) {
      if (form == RecordForm::Bulk) {
        s.metadata_text.reserve(metadata_count);
      } else {
        s.metadata.reserve(metadata_count);
      }
    }
    for (std::uint32_t i = 0; i < metadata_count; ++i) {
      const std::uint32_t slot = c.u32();
      const std::uint32_t length = limited(MAX_BLOB_LEN, "metadata length");
      auto raw = c.take(length);
      if (form == RecordForm::Bulk) {
        // try_emplace tells a new slot from a repeated one. If slot 7 comes first with {"a":1} and
        // then with a lone {, the first text stays.
        auto [entry, first] = s.metadata_text.try_emplace(slot);
        // A slot named twice (never written so) keeps its later text only
        // when it parses, as the parsed form keeps the later value only then.
        if (first || parses(base::text_of(raw))) entry->second = std::string(base::text_of(raw));
        continue;
      }
      try {
        s.metadata.insert_or_assign(
            slot, types::JsonValue::parse({reinterpret_cast<const char*>(raw.data()), raw.size()}));
      } catch (const types::JsonError&) {
        // Metadata that does not parse is left out; the record stays.
      }
    }
    s.dirty_since_flush = bitmap("changed-slot set");
    s.wal_truncation_epoch = c.u64();
  } catch (const Unusable& e) {
    throw damaged(e.why);
  }
  // Files written before the checksum end with the epoch.
  if (c.remaining() != 0) {
    // The position counts from the start of the file, so the checksum covers the header too,
    // matching the range the writer summed.
    const std::size_t covered = c.position();
    if (c.remaining() < 4 ||
        base::load_le<std::uint32_t>(bytes.data() + covered) !=
            base::crc32(std::span<const std::uint8_t>(bytes).first(covered))) {
      throw damaged("checksum mismatch");
    }
  }
  return s;
}

}  // namespace ruvonex::ruvo::file
