// The stored form of the metadata index; see MetadataIndex::to_bytes.
//
// Format: docs/storage_format.md
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "src/base/byte_reader.h"
#include "src/base/endian.h"
#include "src/base/utf8.h"
#include "src/types/portable_bitmap.h"
#include "src/vector/metadata/metadata_index.h"

namespace ruvonex::vector::metadata {
namespace {


// These bytes are what to_bytes stores and read_field switches on, so a changed number makes
// existing stored indexes unreadable or read as another kind.
enum Kind : std::uint8_t { KEYWORD = 0, BOOLEAN = 1, NUMERIC = 2 };

// Bounds the reader applies before it allocates from a stored count.
constexpr std::uint64_t MAX_FIELDS = 10'000;
constexpr std::uint64_t MAX_NAME_LEN = 65'536;
constexpr std::uint64_t MAX_TERMS = 100'000'000;
constexpr std::uint64_t MAX_BITMAP_LEN = 16'777'216;
// Not a limit but a cap on the first reserve: a stored count of 100,000,000 sets aside room for
// 1,024 terms, and the map grows further as terms really arrive.
constexpr std::size_t MAX_PRESIZED_TERMS = 1'024;

// Run over each count and length in the sizing pass of to_bytes, so the writing pass can cast
// without a check. 4,294,967,295 passes; one more throws.
std::uint32_t to_u32(const char* what, std::size_t value) {
  if (value > 0xFFFF'FFFFu) {
    throw std::runtime_error(std::string(what) + " exceeds u32::MAX: " + std::to_string(value));
  }
  return static_cast<std::uint32_t>(value);
}

[[noreturn]] void end_of_input(const base::ShortRead&) {
  throw std::runtime_error("failed to fill whole buffer");
}

// Adds the format's length-prefixed reads to ByteReader. Each prefix is checked against its
// maximum, itself still allowed, before take is asked for the bytes.
class Cursor : public base::ByteReader {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : ByteReader(bytes, end_of_input) {}

  // A u32 count or length, refused above max.
  std::uint32_t bounded(const char* what, std::uint64_t max) {
    const auto value = u32();
    if (value > max) {
      throw std::runtime_error(std::string(what) + " too large: " + std::to_string(value) +
                               " > " + std::to_string(max));
    }
    return value;
  }
  std::string text(const char* what) {
    const auto bytes = take(bounded(what, MAX_NAME_LEN));
    std::string out(bytes.begin(), bytes.end());
    if (!base::is_valid_utf8(out)) {
      throw std::runtime_error("invalid utf-8 sequence in " + std::string(what));
    }
    return out;
  }
  types::RoaringBitmap bitmap(const char* what) {
    std::optional<types::RoaringBitmap> decoded = types::decode_portable_bitmap(take(bounded(what, MAX_BITMAP_LEN)));
    if (!decoded) throw std::runtime_error("invalid portable bitmap in " + std::string(what));
    return std::move(*decoded);
  }
};

// Reads one field's kind byte and body; the caller has already read the name. A field carries no
// overall length, so an unknown kind cannot be skipped and ends the read with an exception.
FieldIndex read_field(Cursor& in) {
  const std::uint8_t kind = in.u8();
  switch (kind) {
    case KEYWORD: {
      KeywordIndex index;
      const std::uint32_t count = in.bounded("term count", MAX_TERMS);
      index.terms.reserve(std::min<std::size_t>(count, MAX_PRESIZED_TERMS));
      for (std::uint32_t i = 0; i < count; ++i) {
        // Read in a statement of its own because C++ does not fix the order in which arguments are
        // evaluated, and the term precedes its bitmap. A repeated term keeps the last bitmap.
        std::string term = in.text("term length");
        index.terms.insert_or_assign(std::move(term), in.bitmap("bitmap length"));
      }
      return index;
    }
    case BOOLEAN: {
      BooleanIndex index;
      index.true_docs = in.bitmap("true bitmap");
      index.false_docs = in.bitmap("false bitmap");
      return index;
    }
    case NUMERIC: {
      NumericIndex index;
      const std::uint32_t count = in.bounded("entries count", MAX_TERMS);
      for (std::uint32_t i = 0; i < count; ++i) {
        const auto key = in.f64();
        index.entries.insert_or_assign(key, in.bitmap("bitmap length"));
      }
      return index;
    }
    default:
      throw std::runtime_error("Unknown field index type: " + std::to_string(kind));
  }
}

}  // namespace

// Two passes walk the unchanged maps in the same order: the first adds up total and rejects what a
// u32 cannot hold, the second writes through raw pointers. A change to the written layout
// therefore needs the same change in the sizing, or the writes no longer fit the buffer.
std::vector<std::uint8_t> MetadataIndex::to_bytes() const {
  // Sized first and then filled in place, a keyword field's terms on the
  // pool: a field that holds every record's own value (a text, an id) has
  // as many terms as the store has records, and an index grown append by
  // append copied all of it at each doubling.
  struct KeywordTerms {
    std::vector<const std::pair<const std::string, types::RoaringBitmap>*> terms;  // in the map's order
    std::vector<std::uint32_t> bitmap_sizes;
    std::vector<std::uint64_t> starts;  // of each term's entry, from the field's first
    std::uint64_t bytes = 0;            // of all its entries
  };
  std::vector<KeywordTerms> keyword_fields;
  std::uint64_t total = 4;
  to_u32("field count", fields_.size());
  for (const auto& [name, field] : fields_) {
    // Length prefix, name and kind byte: a field called color takes 4 + 5 + 1 = 10 bytes before
    // its body.
    total += 4 + to_u32("field name", name.size()) + 1;
    if (const auto* index = std::get_if<KeywordIndex>(&field)) {
      total += 4;
      KeywordTerms& k = keyword_fields.emplace_back();
      to_u32("term count", index->terms.size());
      k.terms.reserve(index->terms.size());
      for (const auto& entry : index->terms) k.terms.push_back(&entry);
      k.bitmap_sizes.resize(k.terms.size());
      k.starts.resize(k.terms.size());
      std::vector<std::uint64_t> sizes(k.terms.size());
      // Each task writes at its own indexes, so no lock is needed. An exception from to_u32 inside
      // a task reaches the caller through parallel_for.
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, k.terms.size(), 512),
                        [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i < range.end(); ++i) {
                            const auto& [term, slots] = *k.terms[i];
                            k.bitmap_sizes[i] = to_u32("bitmap length", slots.getSizeInBytes(true));
                            // The 8 covers two u32 prefixes: the term red with a 20-byte bitmap
                            // takes 8 + 3 + 20 = 31 bytes.
                            sizes[i] = 8 + std::uint64_t{to_u32("term length", term.size())} + k.bitmap_sizes[i];
                          }
                        });
      // A running sum, hence serial: entries of 31, 40 and 25 bytes start at 0, 31 and 71 and make
      // 96 in all.
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        k.starts[i] = k.bytes;
        k.bytes += sizes[i];
      }
      total += k.bytes;
    } else if (const auto* boolean = std::get_if<BooleanIndex>(&field)) {
      total += 8 + to_u32("true bitmap", boolean->true_docs.getSizeInBytes(true)) +
               to_u32("false bitmap", boolean->false_docs.getSizeInBytes(true));
    } else {
      const auto& numeric = std::get<NumericIndex>(field);
      total += 4;
      to_u32("entries count", numeric.entries.size());
      for (const auto& [key, slots] : numeric.entries) {
        total += sizeof(key) + 4 + to_u32("bitmap length", slots.getSizeInBytes(true));
      }
    }
  }

  std::vector<std::uint8_t> out(total);
  std::uint8_t* at = out.data();
  const auto put_u32 = [](std::uint8_t*& p, std::size_t value) {
    base::store_le(p, static_cast<std::uint32_t>(value));
    p += 4;
  };
  const auto put_bytes = [&](std::uint8_t*& p, std::string_view bytes) {
    put_u32(p, bytes.size());
    std::memcpy(p, bytes.data(), bytes.size());
    p += bytes.size();
  };
  // The size must be what getSizeInBytes(true) gives, matching the portable form written here,
  // because p moves on by it.
  const auto put_bitmap = [&](std::uint8_t*& p, const types::RoaringBitmap& bitmap, std::size_t size) {
    put_u32(p, size);
    bitmap.write(reinterpret_cast<char*>(p), true);
    p += size;
  };
  put_u32(at, fields_.size());
  std::size_t keyword = 0;
  for (const auto& [name, field] : fields_) {
    put_bytes(at, name);
    if (const auto* index = std::get_if<KeywordIndex>(&field)) {
      *at++ = KEYWORD;
      put_u32(at, index->terms.size());
      // Keyword fields come up in the order of the first pass, so a plain counter finds the sizes
      // of this one.
      const KeywordTerms& k = keyword_fields[keyword++];
      std::uint8_t* const first = at;
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, k.terms.size(), 512),
                        [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i < range.end(); ++i) {
                            // A pointer local to the entry: the entries' byte ranges do not
                            // overlap, so tasks can fill them in any order, and `at` jumps over
                            // the whole block once they are done.
                            std::uint8_t* p = first + k.starts[i];
                            put_bytes(p, k.terms[i]->first);
                            put_bitmap(p, k.terms[i]->second, k.bitmap_sizes[i]);
                          }
                        });
      at = first + k.bytes;
    } else if (const auto* boolean = std::get_if<BooleanIndex>(&field)) {
      *at++ = BOOLEAN;
      put_bitmap(at, boolean->true_docs, boolean->true_docs.getSizeInBytes(true));
      put_bitmap(at, boolean->false_docs, boolean->false_docs.getSizeInBytes(true));
    } else {
      *at++ = NUMERIC;
      const auto& numeric = std::get<NumericIndex>(field);
      put_u32(at, numeric.entries.size());
      for (const auto& [key, slots] : numeric.entries) {
        base::store_le(at, key);
        at += sizeof(key);
        put_bitmap(at, slots, slots.getSizeInBytes(true));
      }
    }
  }
  return out;
}

// The index is made after the last field has been read, so a failure halfway throws without
// leaving a partial index. It starts without slot keys; the first remove derives them from the
// decoded bitmaps.
MetadataIndex MetadataIndex::from_bytes(std::span<const std::uint8_t> bytes) {
  Cursor in(bytes);
  const std::uint32_t count = in.bounded("field count", MAX_FIELDS);
  Fields fields;
  fields.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string name = in.text("field name length");
    fields.insert_or_assign(std::move(name), read_field(in));
  }
  return MetadataIndex(std::move(fields));
}

}  // namespace ruvonex::vector::metadata
