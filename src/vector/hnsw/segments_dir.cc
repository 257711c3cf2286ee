/*
 * Converts the manifest and the pending merge record between their structs and JSON text, and
 * segment ids to and from file names. Reading runs in two stages: parse_object turns malformed
 * text into an HNSWError, then small field readers pick values out and fall back to a default
 * where a key is missing or mistyped. Oversized dimensions and bad checksum entries are refused
 * instead of defaulted. Writing builds one JSON object and prints it, so that text which was read
 * and written again keeps its contents. The functions share no state, and the disk is touched only
 * when a merge record is written.
 */
#include "src/vector/hnsw/segments_dir.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "src/base/atomic_replace.h"
#include "src/vector/hnsw/error.h"

namespace ruvonex::vector::hnsw::segment_manager {
namespace {

using nlohmann::json;

// Dimensions beyond this cannot be laid out in a segment file's 32-bit fields.
constexpr std::uint64_t MAX_DIMENSIONS = std::uint64_t{1} << 28;

// Gives nothing for negative, fractional or non-numeric values: 4.0 reads as 4, while 5.5, -2 and
// "9" are rejected. The unsigned test has to come first, because is_number_integer is also true
// for unsigned values and a number above 2^63-1 would turn negative as an int64.
std::optional<std::uint64_t> as_integer(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound is 2^64, which a double holds exactly; converting a double at or above it to
    // uint64 is undefined. NaN fails the comparisons and falls through to nullopt.
    if (d >= 0.0 && d < 18446744073709551616.0 && std::floor(d) == d) return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

// A present but unusable value counts as missing, so "generation": "9" gives the fallback and
// raises no error.
std::uint64_t integer_or(const json& obj, const char* key, std::uint64_t fallback) {
  const auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  return as_integer(*it).value_or(fallback);
}

// Only JSON true and false count; 1 or "true" gives the fallback.
bool bool_or(const json& obj, const char* key, bool fallback) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Unusable elements are skipped one at a time and the rest keep their order and duplicates: [1,
// "x", -2, 4.0, 5.5] gives [1, 4].
std::vector<std::uint64_t> integer_list(const json& obj, const char* key) {
  std::vector<std::uint64_t> out;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (auto i = as_integer(v)) out.push_back(*i);
  }
  return out;
}

json parse_object(std::string_view text, const std::string& prefix) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    throw HNSWError::storage(prefix + e.what());
  }
  // Without this check an array such as [1, 2] would find no key at all and read as a document
  // made entirely of defaults.
  if (!doc.is_object()) throw HNSWError::storage(prefix + "not a JSON object");
  return doc;
}

// Names are compared exactly, and an unknown name falls back to L2 just as a missing one does.
// Inner product has two accepted spellings, of which one is an alias for reading.
Metric metric_from_name(const json& doc) {
  const auto it = doc.find("distance_fn");
  if (it == doc.end() || !it->is_string()) return Metric::L2;
  const auto& name = it->get_ref<const std::string&>();
  if (name == "Cosine") return Metric::Cosine;
  if (name == "InnerProduct" || name == "NegativeDotProduct") return Metric::InnerProduct;
  return Metric::L2;
}

// Starts from a default MergePolicy and passes each field's current value as the fallback, so a
// partial object overrides just the keys it holds.
merge::MergePolicy policy_from(const json& doc) {
  merge::MergePolicy p;
  const auto it = doc.find("merge_policy");
  if (it == doc.end() || !it->is_object()) return p;
  const json& o = *it;
  p.enabled = bool_or(o, "enabled", p.enabled);
  p.max_segments = integer_or(o, "max_segments", p.max_segments);
  p.min_segments = integer_or(o, "min_segments", p.min_segments);
  p.min_vectors = integer_or(o, "min_vectors", p.min_vectors);
  const auto t = o.find("size_ratio_threshold");
  // The null that manifest_text writes for a non-finite threshold is not a number, so the default
  // stays.
  if (t != o.end() && t->is_number()) p.size_ratio_threshold = static_cast<float>(t->get<double>());
  return p;
}

}  // namespace

std::string segment_file_name(std::uint64_t id) { return "segment_" + std::to_string(id) + ".bin"; }

std::optional<std::uint64_t> parse_segment_file_name(std::string_view name) {
  constexpr std::string_view prefix = "segment_";
  constexpr std::string_view suffix = ".bin";
  // The length test demands at least one character between prefix and suffix: "segment_.bin" has
  // exactly 8 + 4 characters and is refused.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // from_chars stops at the first non-digit and reports values above 2^64-1 through ec. Both tests
  // are needed: "12x" parses as 12 without an error but ends early.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

// The default json object sorts its keys, so the order of the assignments below does not affect
// the text.
std::string manifest_text(const ManifestContents& m) {
  const auto& c = m.config;
  const auto& p = m.merge_policy;
  json doc = json::object();
  doc["dimensions"] = c.dimensions;
  doc["distance_fn"] = std::string(ruvonex::types::metric_name(c.distance_fn));
  doc["generation"] = m.generation;
  doc["merge_policy"] = {{"enabled", p.enabled},
                         {"max_segments", p.max_segments},
                         {"min_segments", p.min_segments},
                         {"min_vectors", p.min_vectors},
                         {"size_ratio_threshold", static_cast<double>(p.size_ratio_threshold)}};
  // JSON has no infinity or NaN.
  if (!std::isfinite(p.size_ratio_threshold)) doc["merge_policy"]["size_ratio_threshold"] = nullptr;
  doc["next_segment_id"] = m.next_segment_id;
  doc["params"] = {{"ef_construction", c.params.ef_construction},
                   {"m", c.params.m},
                   {"max_level", c.params.max_level}};
  // Written from the same flag as "use_quantization" below, so the two keys agree; parse_manifest
  // enables quantization when either one says so.
  doc["quantization_mode"] = c.quantization ? "sq8" : "none";
  doc["segment_capacity"] = c.segment_capacity;
  doc["segment_ids"] = m.segment_ids;
  json crcs = json::object();
  // JSON keys are strings, so these sort as text and "10" comes before "9". The reader puts them
  // back into a map ordered by number.
  for (const auto& [id, crc] : m.segment_crcs) crcs[std::to_string(id)] = crc;
  doc["segment_crcs"] = std::move(crcs);
  doc["use_quantization"] = c.quantization;
  doc["version"] = 1;
  return doc.dump(2);
}

// `name` serves the error messages alone. An empty object is a valid manifest: 128 dimensions, L2
// and no segments.
ManifestContents parse_manifest(std::string_view text, const std::string& name) {
  const std::string prefix = "Failed to parse manifest: " + name + ": ";
  const json doc = parse_object(text, prefix);
  ManifestContents m;
  SegmentConfig& c = m.config;
  const std::uint64_t dims = integer_or(doc, "dimensions", 128);
  // Compared as 64 bits before the cast to size_t; 2^28 itself is still accepted.
  if (dims > MAX_DIMENSIONS) throw HNSWError::storage(prefix + "dimensions " + std::to_string(dims) + " out of range");
  c.dimensions = static_cast<std::size_t>(dims);
  c.distance_fn = metric_from_name(doc);
  c.segment_capacity = integer_or(doc, "segment_capacity", segment::DEFAULT_SEGMENT_CAPACITY);
  const auto qm = doc.find("quantization_mode");
  c.quantization = (qm != doc.end() && qm->is_string() && qm->get_ref<const std::string&>() == "sq8") ||
                   bool_or(doc, "use_quantization", false);
  // The parameters the manifest does not hold keep their defaults.
  const auto params = doc.find("params");
  if (params != doc.end() && params->is_object()) {
    c.params.ef_construction = integer_or(*params, "ef_construction", c.params.ef_construction);
    c.params.m = integer_or(*params, "m", c.params.m);
    // Keeps the low byte of a larger value instead of refusing it: 264 becomes 8.
    c.params.max_level = static_cast<std::uint8_t>(integer_or(*params, "max_level", c.params.max_level) & 0xff);
  }
  m.merge_policy = policy_from(doc);
  m.next_segment_id = integer_or(doc, "next_segment_id", 0);
  m.generation = integer_or(doc, "generation", 0);
  m.segment_ids = integer_list(doc, "segment_ids");
  // A checksum that does not read as one is damage, not absence: dropping
  // it would read the segment unchecked.
  if (const auto crcs = doc.find("segment_crcs"); crcs != doc.end()) {
    if (!crcs->is_object()) throw HNSWError::storage(prefix + "\"segment_crcs\" is not an object");
    for (const auto& [key, value] : crcs->items()) {
      std::uint64_t id = 0;
      const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
      const auto crc = as_integer(value);
      // The key must be a decimal u64 from end to end and the value must fit in 32 bits, so
      // 4294967295 passes and 4294967296 throws. `!crc` stands before the dereference because
      // as_integer may return nothing.
      if (ec != std::errc{} || end != key.data() + key.size() || !crc ||
          *crc > std::numeric_limits<std::uint32_t>::max()) {
        throw HNSWError::storage(prefix + "bad \"segment_crcs\" entry \"" + key + "\"");
      }
      m.segment_crcs[id] = static_cast<std::uint32_t>(*crc);
    }
  }
  return m;
}

std::string pending_merge_text(const PendingMergeRecord& r) {
  json doc = json::object();
  doc["merged_segment_id"] = r.merged_segment_id;
  doc["source_ids"] = r.source_ids;
  doc["total_vectors"] = r.total_vectors;
  return doc.dump(2);
}

PendingMergeRecord parse_pending_merge(std::string_view text) {
  const json doc = parse_object(text, "Failed to parse pending_merge.meta: ");
  PendingMergeRecord r;
  // A missing id stays at the largest u64, since 0 is an id a real segment can have.
  r.merged_segment_id = integer_or(doc, "merged_segment_id", r.merged_segment_id);
  r.source_ids = integer_list(doc, "source_ids");
  r.total_vectors = integer_or(doc, "total_vectors", 0);
  return r;
}

void write_pending_merge_record(const std::filesystem::path& dir,
                                const PendingMergeRecord& record) {
  const std::string text = pending_merge_text(record);
  base::ReplaceOptions options;
  // Without a directory sync the rename itself may not survive a power loss, even though the
  // file's contents were synced.
  options.sync_folder = false;
  // A failed write therefore leaves the ".tmp" file in place.
  options.remove_temp_on_write_failure = false;
  try {
    base::replace_file((dir / PENDING_MERGE_FILE).string(),
                       {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, options);
  } catch (const base::IoError& e) {
    // Rethrown so that callers handle HNSWError alone.
    throw HNSWError::io(e.what());
  }
}

}  // namespace ruvonex::vector::hnsw::segment_manager
