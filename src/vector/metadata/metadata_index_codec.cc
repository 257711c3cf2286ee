// The stored form of the metadata index; see MetadataIndex::to_bytes.
//
// Format: docs/storage_format.md
#include <algorithm>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "src/base/byte_reader.h"
#include "src/base/endian.h"
#include "src/base/utf8.h"
#include "src/types/portable_bitmap.h"
#include "src/vector/metadata/metadata_index.h"

namespace ruvonex::vector::metadata {
namespace {

using base::append_le;

enum Kind : std::uint8_t { KEYWORD = 0, BOOLEAN = 1, NUMERIC = 2 };

// Bounds the reader applies before it allocates from a stored count.
constexpr std::uint64_t MAX_FIELDS = 10'000;
constexpr std::uint64_t MAX_NAME_LEN = 65'536;
constexpr std::uint64_t MAX_TERMS = 100'000'000;
constexpr std::uint64_t MAX_BITMAP_LEN = 16'777'216;
constexpr std::size_t MAX_PRESIZED_TERMS = 1'024;

std::uint32_t to_u32(const char* what, std::size_t value) {
  if (value > 0xFFFF'FFFFu) {
    throw std::runtime_error(std::string(what) + " exceeds u32::MAX: " + std::to_string(value));
  }
  return static_cast<std::uint32_t>(value);
}

void append_bytes(std::vector<std::uint8_t>* out, const char* what, std::string_view bytes) {
  base::append_le(out, to_u32(what, bytes.size()));
  out->insert(out->end(), bytes.begin(), bytes.end());
}

void append_bitmap(std::vector<std::uint8_t>* out, const char* what,
                   const types::RoaringBitmap& bitmap) {
  // Serialized in place behind its length: an index of many terms would
  // otherwise allocate a buffer for each.
  const std::size_t length = bitmap.getSizeInBytes(true);
  base::append_le(out, to_u32(what, length));
  types::append_portable_bitmap(bitmap, out);
}

[[noreturn]] void end_of_input(const base::ShortRead&) {
  throw std::runtime_error("failed to fill whole buffer");
}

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

FieldIndex read_field(Cursor& in) {
  const std::uint8_t kind = in.u8();
  switch (kind) {
    case KEYWORD: {
      KeywordIndex index;
      const std::uint32_t count = in.bounded("term count", MAX_TERMS);
      index.terms.reserve(std::min<std::size_t>(count, MAX_PRESIZED_TERMS));
      for (std::uint32_t i = 0; i < count; ++i) {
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

std::vector<std::uint8_t> MetadataIndex::to_bytes() const {
  std::vector<std::uint8_t> out;
  base::append_le(&out, to_u32("field count", fields_.size()));
  for (const auto& [name, field] : fields_) {
    append_bytes(&out, "field name", name);
    std::visit(
        [&](const auto& index) {
          using T = std::decay_t<decltype(index)>;
          if constexpr (std::is_same_v<T, KeywordIndex>) {
            out.push_back(KEYWORD);
            base::append_le(&out, to_u32("term count", index.terms.size()));
            for (const auto& [term, slots] : index.terms) {
              append_bytes(&out, "term length", term);
              append_bitmap(&out, "bitmap length", slots);
            }
          } else if constexpr (std::is_same_v<T, BooleanIndex>) {
            out.push_back(BOOLEAN);
            append_bitmap(&out, "true bitmap", index.true_docs);
            append_bitmap(&out, "false bitmap", index.false_docs);
          } else {
            out.push_back(NUMERIC);
            base::append_le(&out, to_u32("entries count", index.entries.size()));
            for (const auto& [key, slots] : index.entries) {
              base::append_le(&out, key);
              append_bitmap(&out, "bitmap length", slots);
            }
          }
        },
        field);
  }
  return out;
}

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
