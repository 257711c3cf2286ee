/*
 * Writes an HNSW segment to a single file and opens such a file again, using its node records in
 * place where their alignment allows. A file is a header, a block of fixed-size node records and,
 * from version 2 on, length-prefixed sections; no section position is stored, so each part is
 * found from the end of the one before it. Reading parses the header, derives and checks these
 * positions, builds the storage over the mapping and then checks the graph. The storages share
 * ownership of the mapping, so a segment can outlive its reader. Saving emits the parts in the
 * same order through an atomic file replacement.
 */
#include "src/vector/hnsw/segment_persistence.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "src/base/atomic_replace.h"
#include "src/base/buffered_writer.h"
#include "src/base/byte_reader.h"
#include "src/base/crc32.h"
#include "src/base/endian.h"
#include "src/base/huge_pages.h"
#include "src/base/io_error.h"
#include "src/base/mapping.h"
#include "src/compression/scalar.h"
#include "src/types/compact/reader.h"
#include "src/types/compact/writer.h"
#include "src/vector/hnsw/background_team.h"
#include "src/vector/hnsw/error.h"

namespace ruvonex::vector::hnsw::segment_persistence {
namespace {

using node_storage::Mapping;
using node_storage::NodeStorage;
using node_storage::ScalarParams;
using node_storage::UpperNeighborsMmap;
using node_storage::UpperNeighborsStorage;

// The maximum level every storage read from a file carries.
constexpr std::size_t LOADED_MAX_LEVEL = 8;
// The sum is 8 bytes of magic, 4 of version, 8 of id, 1 of entry flag, two 4-byte block lengths
// and seven 4-byte layout values: 8 + 4 + 8 + 1 + 8 + 28 = 57. parse_header computes the start of
// the nodes from it, so a change to the header fields must change it too.
constexpr std::size_t FIXED_HEADER_SIZE = 57;  // without the entry point, ML and PL bytes
// Zero bytes that close an auxiliary section. read_aux_body consumes them as two single bytes and
// an empty blob (2 + 8), two more bytes and two empty arrays (2 + 8 + 8), and one last empty array
// (8), 36 in total.
constexpr std::size_t RETIRED_FIELDS_SIZE = 36;
constexpr std::uint8_t MODE_FULL = 0;
constexpr std::uint8_t MODE_SQ8 = 1;
constexpr std::uint8_t MODE_PQ = 2;
// Accepted on reading and treated like MODE_FULL; aux_bytes writes only modes 0 and 1.
constexpr std::uint8_t MODE_FULL_LEGACY = 3;

std::string str(std::uint64_t v) { return std::to_string(v); }

// A position in a byte span; every read checks the bytes that remain.
class Cursor : public base::ByteReader {
 public:
  // A type of its own, so that the reading methods can catch it and rethrow it with the file name,
  // while an HNSWError that already carries the name passes their handlers.
  class Short : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // Positions count from the start of `data` even when reading begins at `pos`; callers rely on
  // this when they turn a position back into an offset.
  explicit Cursor(std::span<const std::byte> data, std::size_t pos = 0)
      : ByteReader(data, too_short, pos) {}

  // A count of items of item_size bytes each, at most `cap`, all present.
  std::size_t count(std::uint64_t cap, std::size_t item_size, const char* what) {
    const std::uint64_t n = u64();
    if (n > cap) throw Short(std::string(what) + " length " + str(n) + " exceeds safety cap");
    // Dividing the remaining bytes avoids the product, which could overflow for a huge n. With 40
    // bytes left and 4-byte items, n = 10 passes and n = 11 is short. After this test callers can
    // resize to n or multiply it by the item size without a check of their own.
    if (remaining() / item_size < n) short_read(n * item_size);
    return static_cast<std::size_t>(n);
  }

 private:
  [[noreturn]] static void too_short(const base::ShortRead& s) {
    throw Short("Data too short: need " + str(s.wanted) + " bytes at position " + str(s.position) +
                ", have " + str(s.size));
  }
};

// Node blocks from this size on are moved into huge pages after the open;
// a smaller one spans a few huge pages at most.
constexpr std::size_t MOVED_NODES_FROM = std::size_t{8} << 20;

// A mapping shared by every storage that reads from it.
Mapping keep_alive(base::ReadOnlyMapping mapping) {
  // Pointer and size are taken after the move, from the object that now owns the mapping. Copies
  // of the result share that owner, so the memory stays mapped until the last of them is gone.
  auto owner = std::make_shared<const base::ReadOnlyMapping>(std::move(mapping));
  return Mapping{owner, owner->data(), owner->size()};
}

// What the auxiliary section tells about the stored vectors. The defaults are what a version 1
// file or an empty section gets: full precision, no quantizer and no stored norms.
struct AuxState {
  bool sq8 = false;
  bool trained = false;
  // Set only when the section carries a scale and an offset; check_mode insists on it for an SQ8
  // segment that has nodes.
  std::optional<ScalarParams> params;
  std::vector<float> norms;
  std::vector<std::int32_t> sums;
};

// Everything after the mode and trained bytes. `with_optional_tail` reads the
// retired groups that later writers may append when the section goes on.
void read_aux_body(Cursor& c, std::size_t dimensions, bool with_optional_tail, AuxState& aux) {
  // The fields carry no tags, so the reads have to follow the exact order in which aux_bytes
  // writes them.
  if (c.u8() != 0) {
    ScalarParams p;
    p.scale = c.f32();
    p.offset = c.f32();
    // The section stores only scale and offset; the dimension comes from the header.
    p.dimensions = dimensions;
    aux.params = p;
  }
  // The count is checked against the bytes present before the resize, so a damaged length is
  // refused instead of causing an allocation the section cannot fill. The same holds for the sums
  // below.
  aux.norms.resize(c.count(MAX_AUX_COUNT, 4, "Norms"));
  for (float& n : aux.norms) n = c.f32();
  aux.sums.resize(c.count(MAX_AUX_COUNT, 4, "SQ8 sums"));
  for (std::int32_t& s : aux.sums) s = c.i32();
  // Steps over a length-prefixed run of bytes. It needs no cap because nothing is allocated, and
  // the item size of 1 still limits the length to what remains.
  const auto skip_blob = [&c] { c.take(c.count(std::numeric_limits<std::uint64_t>::max(), 1, "Blob")); };
  c.u8();
  if (c.u8() != 0) skip_blob();
  skip_blob();
  // In a version 2 section the upper-level lists follow directly, so the bytes left here must not
  // be taken for a tail.
  if (!with_optional_tail) return;
  // A section may end before either of these groups. A group is read only if enough bytes are left
  // for it to begin, but once begun it has to be complete.
  if (c.remaining() >= 2) {
    c.u8();
    if (c.u8() != 0) skip_blob();
    c.take(8 * c.count(MAX_AUX_COUNT, 8, "RaBitQ codes"));
    c.take(4 * c.count(MAX_AUX_COUNT, 4, "RaBitQ metadata"));
  }
  if (c.remaining() >= 8) c.take(4 * c.count(MAX_AUX_COUNT, 4, "RaBitQ originals"));
}

// Takes the two bytes that open the section, so it has to run before read_aux_body on the same
// cursor.
void read_aux_flags(Cursor& c, AuxState& aux) {
  const std::uint8_t mode = c.u8();
  if (mode == MODE_PQ) throw Cursor::Short("PQ storage mode is no longer supported");
  if (mode != MODE_FULL && mode != MODE_SQ8 && mode != MODE_FULL_LEGACY) {
    throw Cursor::Short("Invalid storage mode: " + str(mode));
  }
  aux.sq8 = mode == MODE_SQ8;
  aux.trained = c.u8() != 0;
}

// Reads one segment file from the bytes of a mapping of it.
class SegmentReader {
 public:
  // `of_file`: the mapping is a mapping of the file itself, whose pages
  // may be replaced by copies of them (not other memory viewed as one).
  SegmentReader(const Mapping& file, const std::string& name, bool of_file = false)
      : file_(file), of_file_(of_file), bytes_(file.data, file.size), name_(name) {}

  // The order of steps matters: header sizes are checked before addresses are formed from them,
  // the auxiliary data before the storage is built with it, and the graph once there is a storage
  // to walk. A failed check throws, so the caller gets a whole segment or none.
  FrozenSegment read() {
    h_ = parse_header(bytes_, name_);
    if (h_.node_size != 0 && h_.len > std::numeric_limits<std::size_t>::max() / h_.node_size) {
      fail_storage("Segment data size overflow: len=" + str(h_.len) + " * node_size=" + str(h_.node_size));
    }
    const std::size_t data_size = h_.len * h_.node_size;
    // Subtracting after the first comparison avoids a sum that could wrap. With data_offset 128,
    // 10 nodes of 320 bytes need 3200 bytes, so the file must hold at least 3328. An empty node
    // block has nothing to test.
    if (data_size != 0 && (bytes_.size() < h_.data_offset || bytes_.size() - h_.data_offset < data_size)) {
      fail_storage("File too small: " + str(bytes_.size()) + " bytes, need " +
                   str(h_.data_offset + data_size) + " bytes (data_offset=" + str(h_.data_offset) +
                   ", data_size=" + str(data_size) + ")");
    }
    if (h_.node_size != 0 && h_.neighbors_offset >= h_.node_size) {
      fail_storage("Invalid segment: neighbors_offset " + str(h_.neighbors_offset) + " >= node_size " +
                   str(h_.node_size));
    }
    if (h_.node_size != 0 && h_.vector_offset >= h_.node_size) {
      fail_storage("Invalid segment: vector_offset " + str(h_.vector_offset) + " >= node_size " +
                   str(h_.node_size));
    }
    // The auxiliary section begins right behind the last node record. A version 1 file has none
    // and goes on with the default AuxState and no upper lists.
    const std::size_t tail = h_.data_offset + data_size;
    AuxState aux;
    std::optional<UpperNeighborsStorage> upper;
    if (h_.version == 3) {
      read_aux_v3(tail, aux, upper);
    } else if (h_.version == 2) {
      read_aux_v2(tail, aux, upper);
    }
    check_mode(aux);
    NodeStorage storage = node_storage(aux, data_size);
    if (upper) storage.set_upper_neighbors(std::move(*upper));
    check_graph(storage);
    // Every search reads the node block at random; in huge pages it costs
    // fewer page walks. The block is moved into them off the opening
    // thread, so that the open does not grow with the block.
    const std::span<const std::byte> block = storage.node_bytes();
    // A block that node_storage copied for alignment lies outside the file's bytes, so the range
    // test leaves it where it is.
    const bool move_block = of_file_ && block.size() >= MOVED_NODES_FROM &&
                            block.data() >= bytes_.data() &&
                            block.data() + block.size() <= bytes_.data() + bytes_.size();
    FrozenSegment segment(index::HNSWIndex::from_parts(std::move(storage), h_.entry_point,
                                                       h_.params, h_.distance_fn, h_.params.seed),
                          h_.id);
    // Started last, after the checks that can still reject the file.
    if (move_block) segment.move_into_huge_pages_in_background(block);
    return segment;
  }

 private:
  [[noreturn]] void fail_storage(const std::string& text) const {
    throw HNSWError::storage(text + " (" + name_ + ")");
  }

  // Returns the bytes behind the u64 length stored at `at` and sets `end` to the first byte after
  // them. With at = 1000 and a length of 50, the section is bytes 1008 to 1057 and end is 1058. A
  // zero length gives an empty span, which is not an error.
  std::span<const std::byte> read_section(std::size_t at, const char* too_large, std::size_t& end) {
    Cursor c(bytes_, at);
    std::uint64_t n;
    try {
      n = c.u64();
    } catch (const Cursor::Short& e) {
      fail_storage(e.what());
    }
    if (n > MAX_SECTION_SIZE) {
      fail_storage(std::string(too_large) + ": " + str(n) + " bytes (max " + str(MAX_SECTION_SIZE) + ")");
    }
    if (c.remaining() < n) {
      fail_storage("File too small for section: " + str(bytes_.size()) + " bytes, need " +
                   str(c.position() + n) + " bytes");
    }
    end = c.position() + static_cast<std::size_t>(n);
    return bytes_.subspan(c.position(), static_cast<std::size_t>(n));
  }

  void read_aux_v3(std::size_t at, AuxState& aux, std::optional<UpperNeighborsStorage>& upper) {
    std::size_t end = 0;
    // An empty section leaves `aux` at its defaults, but the length of the upper-neighbor region
    // must still follow at `end`.
    const auto section = read_section(at, "Auxiliary data too large", end);
    if (!section.empty()) {
      try {
        Cursor c(section);
        read_aux_flags(c, aux);
        read_aux_body(c, h_.dimensions, true, aux);
      } catch (const Cursor::Short& e) {
        fail_storage(std::string("Failed to deserialize auxiliary data: ") + e.what());
      }
    }
    Cursor c(bytes_, end);
    std::uint64_t u;
    try {
      u = c.u64();
    } catch (const Cursor::Short& e) {
      fail_storage(e.what());
    }
    if (u > MAX_SECTION_SIZE) {
      fail_storage("Upper-neighbor region too large: " + str(u) + " bytes (max " + str(MAX_SECTION_SIZE) + ")");
    }
    // upper_region_bytes produces no bytes when no node has an upper level; `upper` then stays
    // unset and read() leaves the storage without lists.
    if (u == 0) return;
    if (c.remaining() < u) {
      fail_storage("File too small for upper-neighbor region: " + str(bytes_.size()) + " bytes, need " +
                   str(c.position() + u) + " bytes");
    }
    // Nothing is copied: the region points into the file and shares its keepalive, which holds the
    // mapping for as long as the storage uses it.
    Mapping region{file_.keepalive, file_.data + c.position(), static_cast<std::size_t>(u)};
    upper = map_upper_region(std::move(region));
  }

  void read_aux_v2(std::size_t at, AuxState& aux, std::optional<UpperNeighborsStorage>& upper) {
    std::size_t end = 0;
    const auto section = read_section(at, "Auxiliary data too large", end);
    // Version 2 keeps the upper-level lists inside this section, so an empty one also means that
    // there are none.
    if (section.empty()) return;
    try {
      Cursor c(section);
      read_aux_flags(c, aux);
      read_aux_body(c, h_.dimensions, false, aux);
      UpperNeighborsStorage::Owned lists;
      // Smallest entry: a u32 id and a u8 level count.
      const std::size_t listed = c.count(h_.len, 5, "Upper-level node");
      for (std::size_t i = 0; i < listed; ++i) {
        const std::uint32_t node = c.u32();
        if (node >= h_.len) throw Cursor::Short("upper-level node " + str(node) + " out of range");
        // A node listed twice ends up with its later entry, because the levels are resized and
        // each list in them is then overwritten.
        auto& levels = lists[node];
        levels.resize(c.u8());
        for (auto& ids : levels) {
          const std::uint16_t k = c.u16();
          // Upper levels are limited to M ids, while the level-0 lists in the node records have
          // max_neighbors as their limit.
          if (k > h_.params.m) throw Cursor::Short("upper-level list of " + str(k) + " ids exceeds M");
          ids.resize(k);
          for (std::uint32_t& id : ids) {
            id = c.u32();
            if (id >= h_.len) throw Cursor::Short("upper-level neighbour " + str(id) + " out of range");
          }
        }
      }
      UpperNeighborsStorage owned;
      for (auto& [node, levels] : lists) {
        for (std::size_t l = 0; l < levels.size(); ++l) {
          // The first list of a node belongs to level 1, hence l + 1; level 0 is kept in the node
          // records.
          owned.set_neighbors_at_level(node, l + 1, std::move(levels[l]));
        }
      }
      upper = std::move(owned);
    } catch (const Cursor::Short& e) {
      fail_storage(std::string("Failed to deserialize auxiliary data: ") + e.what());
    }
  }

  // The region is a 16-byte head (version, a word that is skipped, node count), a table of 16
  // bytes per node (payload offset, level count, padding) and then the lists, each a u32 length
  // followed by its ids. The table and the lists are walked here once before the mapping is handed
  // to the storage.
  UpperNeighborsStorage map_upper_region(Mapping region) {
    const std::span<const std::byte> r(region.data, region.size);
    const auto fail = [this](const std::string& text) {
      fail_storage("Failed to mmap upper-neighbor region: " + text);
    };
    if (r.size() < 16) fail("Upper-neighbor region too short");
    Cursor c(r);
    const std::uint32_t version = c.u32();
    if (version != 1) fail("Unsupported upper-neighbor region version: " + str(version));
    c.u32();
    const std::uint64_t count = c.u64();
    if (count != h_.len) {
      fail("Upper-neighbor node count mismatch: expected " + str(h_.len) + ", got " + str(count));
    }
    if (count > (std::numeric_limits<std::size_t>::max() - 16) / 16) fail("Upper-neighbor table size overflow");
    // For 3 nodes the table takes 48 bytes, so the lists start at 64. The offsets in the table
    // count from this point, not from the start of the region.
    const std::size_t payload_offset = 16 + 16 * static_cast<std::size_t>(count);
    if (payload_offset > r.size()) fail("Upper-neighbor entry table extends past region");
    // The payloads follow one another in node order; each list is at most
    // M ids, every id a node of this segment.
    std::size_t next = 0;
    std::size_t nodes_with_upper = 0;
    try {
      // This one cursor runs through the lists without a jump while a fresh cursor reads each
      // table entry, so a gap, an overlap or a changed order shows up as an offset other than
      // `next`.
      Cursor payload(r, payload_offset);
      for (std::size_t n = 0; n < count; ++n) {
        Cursor entry(r, 16 + 16 * n);
        const std::uint64_t rel = entry.u64();
        const std::uint32_t levels = entry.u32();
        // The offset of a node without upper levels is not looked at; the writer leaves it zero.
        if (levels == 0) continue;
        // The level count has to fit one byte, the width that version 2 files give it.
        if (levels > std::numeric_limits<std::uint8_t>::max()) {
          fail("node " + str(n) + " has " + str(levels) + " upper levels");
        }
        if (rel != next) {
          fail("payload of node " + str(n) + " at " + str(rel) + ", expected " + str(next));
        }
        ++nodes_with_upper;
        for (std::uint32_t l = 0; l < levels; ++l) {
          const std::uint32_t k = payload.u32();
          if (k > h_.params.m) fail("node " + str(n) + " has " + str(k) + " neighbours at level " + str(l + 1));
          for (std::uint32_t j = 0; j < k; ++j) {
            const std::uint32_t id = payload.u32();
            if (id >= h_.len) fail("node " + str(n) + " links to node " + str(id));
          }
        }
        // A node with lists of 2 and 1 ids takes 4 + 8 + 4 + 4 = 20 bytes, so the next node that
        // has upper levels must start 20 bytes further on.
        next = payload.position() - payload_offset;
      }
    } catch (const Cursor::Short& e) {
      fail(std::string("Upper-neighbor region truncated: ") + e.what());
    }
    // Comes after the walk, so that only a region that passed the checks is locked.
    base::lock_in_memory(r);
    UpperNeighborsMmap mapped;
    mapped.mmap = std::move(region);
    mapped.node_count = static_cast<std::size_t>(count);
    mapped.payload_offset = payload_offset;
    mapped.nodes_with_upper = nodes_with_upper;
    mapped.max_neighbors_upper = h_.params.m;
    return UpperNeighborsStorage(std::move(mapped));
  }

  // Runs before node_storage, which passes the quantizer state on without looking at it. An empty
  // SQ8 segment may lack a trained quantizer; one with nodes may not, since its codes mean nothing
  // without scale and offset.
  void check_mode(const AuxState& aux) const {
    if (!aux.sq8) return;
    if (h_.distance_fn != Metric::L2) fail_storage("SQ8 segment with a metric other than L2");
    if (h_.dimensions > compression::SQ8_MAX_DIMENSIONS) fail_storage("SQ8 segment with too many dimensions");
    if (h_.len > 0 && !(aux.trained && aux.params)) {
      fail_storage("SQ8 segment holds " + str(h_.len) + " nodes but no trained quantizer");
    }
  }

  NodeStorage node_storage(AuxState& aux, std::size_t data_size) const {
    // A layout other than the one of these parameters cannot be read in place.
    const bool fits = h_.params.m <= (std::size_t{1} << 28) && h_.dimensions <= (std::size_t{1} << 30);
    // Only gives the variable a value. The layout to compare with is computed once `fits` has
    // bounded M and the dimension, so that record sizes are not derived from arbitrary numbers in
    // the file.
    NodeStorage expected = NodeStorage::create(0, 1, LOADED_MAX_LEVEL);
    if (fits) {
      expected = aux.sq8 ? NodeStorage::create_sq8(h_.dimensions, h_.params.m, LOADED_MAX_LEVEL)
                         : NodeStorage::create(h_.dimensions, h_.params.m, LOADED_MAX_LEVEL);
    }
    if (!fits || expected.node_size() != h_.node_size ||
        NodeStorage::NEIGHBORS_OFFSET != h_.neighbors_offset ||
        expected.vector_offset() != h_.vector_offset ||
        expected.metadata_offset() != h_.metadata_offset ||
        expected.max_neighbors() != h_.max_neighbors) {
      fail_storage("Node layout (node_size=" + str(h_.node_size) + ", vector_offset=" + str(h_.vector_offset) +
                   ", metadata_offset=" + str(h_.metadata_offset) + ", max_neighbors=" +
                   str(h_.max_neighbors) + ") does not match dimensions " + str(h_.dimensions) +
                   " and M " + str(h_.params.m));
    }
    // There is no block to map, so a new empty storage is returned, and the auxiliary data is not
    // applied to it.
    if (h_.len == 0) return NodeStorage::create(h_.dimensions, h_.params.m, LOADED_MAX_LEVEL);
    Mapping nodes{file_.keepalive, file_.data + h_.data_offset, data_size};
    if (reinterpret_cast<std::uintptr_t>(nodes.data) % 64 != 0) {
      // Version 1 files do not align the node block.
      nodes = keep_alive(base::ReadOnlyMapping::copy_of({nodes.data, nodes.size}));
    }
    const std::span<const std::byte> block(nodes.data, nodes.size);
    // Huge pages are asked for before the checks below first touch the
    // block: pages that are read from the disk then come in huge page
    // cache folios, which map a huge page at a time, whereas folios read
    // without the advice stay small for as long as the file is cached, and
    // every search then pays a page walk for most of the records it reads.
    base::advise(block, base::Advice::HugePages);
    // The checks that follow walk the records in order, which suits read-ahead. check_graph
    // changes the advice to random access when they are done.
    base::advise(block, base::Advice::Sequential);
    NodeStorage s = NodeStorage::from_mapping(std::move(nodes), h_.len, h_.dimensions, h_.params.m,
                                              LOADED_MAX_LEVEL, aux.sq8);
    // Both branches move arrays out of `aux`, so it must not be read afterwards. Sums belong to
    // SQ8 only; any that a full-precision file carries are dropped.
    if (aux.sq8) {
      s.restore_sq8_state(aux.params, aux.trained, std::move(aux.norms), std::move(aux.sums), {});
    } else {
      s.set_norms(std::move(aux.norms));
      // The file does not carry them; without them every cosine distance
      // costs two dot products instead of one.
      if (h_.distance_fn == Metric::Cosine) s.compute_self_dots();
    }
    return s;
  }

  // Every level-0 list within capacity and naming existing nodes; an entry
  // point exactly when there are nodes.
  void check_graph(const NodeStorage& s) const {
    // This also refuses an entry point in an empty segment, because every id is at least the node
    // count of 0.
    if (h_.entry_point && *h_.entry_point >= h_.len) {
      fail_storage("Invalid segment: entry point " + str(*h_.entry_point) + " >= node count " + str(h_.len));
    }
    if (!h_.entry_point && h_.len > 0) fail_storage("Invalid segment: " + str(h_.len) + " nodes without an entry point");
    // The lists are checked from all cores; the first faulty node, if any,
    // is then checked again alone, for the message naming it.
    std::atomic<std::size_t> first_fault{h_.len};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, h_.len, 2048),
                      [&](const tbb::blocked_range<std::size_t>& range) {
      for (std::size_t n = range.begin(); n < range.end(); ++n) {
        if (!list_fault(s, n)) continue;
        // Lowers first_fault to n unless a smaller node is already there. A failed exchange
        // reloads `seen`, so the loop ends when n is stored or when another thread has stored
        // something no larger. With faults at nodes 3000 and 100, 100 remains whichever thread
        // comes first.
        std::size_t seen = first_fault.load(std::memory_order_relaxed);
        while (n < seen && !first_fault.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
        }
        // Later nodes of this range have higher numbers, so the range is finished. The other
        // ranges go on, which makes the reported node the same on every run.
        return;
      }
    });
    // parallel_for has waited for its tasks, so their relaxed stores are visible here. A value
    // still equal to len means that no list was at fault.
    if (const std::size_t n = first_fault.load(); n < h_.len) fail_storage(*list_fault(s, n));
    if (s.is_mapped()) {
      const auto block = s.node_bytes();
      // Given only now because the check above read the block in order. The || stops at the first
      // refusal, so errno belongs to the call that failed.
      if (!base::advise(block, base::Advice::Random) ||
          !base::advise(block, base::Advice::WillNeed)) {
        throw HNSWError::io(base::IoError(base::IoOp::Map, errno, name_).what());
      }
      // Unlike the two calls above, a refusal here is let pass and the segment still opens.
      base::advise(block, base::Advice::HugePages);
    }
  }

  // What is wrong with node n's level-0 list, or nothing.
  std::optional<std::string> list_fault(const NodeStorage& s, std::size_t n) const {
    const std::byte* rec = s.record(static_cast<std::uint32_t>(n));
    std::uint16_t count;
    std::memcpy(&count, rec, sizeof count);
    // Tested before the ids are read, so that a count beyond the capacity is reported instead of
    // being followed past the list's place in the record.
    if (count > h_.max_neighbors) {
      return "Invalid segment: node " + str(n) + " has " + str(count) + " neighbours (max " +
             str(h_.max_neighbors) + ")";
    }
    for (std::uint32_t id : s.neighbors_of_record(rec)) {
      if (id >= h_.len) return "Invalid segment: node " + str(n) + " links to node " + str(id);
    }
    return std::nullopt;
  }

  // Held by reference, as is name_, so both must outlive the reader. The storages it builds take
  // the keepalive and do not depend on this object.
  const Mapping& file_;
  bool of_file_;
  std::span<const std::byte> bytes_;
  const std::string& name_;
  // Filled by the first step of read(); the other methods compare against it and must not run
  // earlier.
  SegmentHeader h_;
};

// ---- writing ----------------------------------------------------------------

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) { base::append_le(&out, v); }
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) { base::append_le(&out, v); }
template <class T>
void put_array(std::vector<std::uint8_t>& out, const std::vector<T>& values) {
  // The count is in elements, not bytes, which is what Cursor::count expects. The elements follow
  // as they lie in memory.
  put_u64(out, values.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(values.data());
  out.insert(out.end(), p, p + values.size() * sizeof(T));
}

// The layout fields of the header are 32 bits wide; a larger value throws instead of being cut to
// a wrong one.
std::uint32_t layout_u32(std::size_t v) {
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    throw HNSWError::storage("Node layout value " + str(v) + " does not fit a segment file");
  }
  return static_cast<std::uint32_t>(v);
}

// An SQ8 storage whose quantizer never trained keeps its vectors only in the
// training buffer and zeros in its records. Such a segment is written at full
// precision: records rebuilt in the f32 layout with the buffered vectors.
bool needs_full_precision_copy(const NodeStorage& s) { return s.is_sq8() && !s.sq8_trained() && s.len() > 0; }

// The field order has to match parse_header. `layout` is passed apart from the index because an
// SQ8 index without a trained quantizer is written with full-precision records, whose layout is
// not that of its own storage.
std::vector<std::uint8_t> header_bytes(const index::HNSWIndex& index, std::uint64_t id,
                                       const NodeStorage& layout) {
  std::vector<std::uint8_t> out;
  out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(SEGMENT_MAGIC),
             reinterpret_cast<const std::uint8_t*>(SEGMENT_MAGIC) + 8);
  put_u32(out, SEGMENT_VERSION);
  put_u64(out, id);
  // An absent entry point takes no space beyond its flag, which is why parse_header counts its 4
  // bytes only when the flag is 1.
  out.push_back(index.entry_point() ? 1 : 0);
  if (index.entry_point()) put_u32(out, *index.entry_point());
  std::vector<std::uint8_t> block;
  ruvonex::types::compact::Writer w(&block);
  w.put_enum(static_cast<std::uint32_t>(index.distance_function()));
  put_u32(out, static_cast<std::uint32_t>(block.size()));
  out.insert(out.end(), block.begin(), block.end());
  // The writer appends to `block`, so emptying it lets the same writer build the params block.
  // Both blocks are built aside because their length has to precede them.
  block.clear();
  const HNSWParams& p = index.params();
  w.put_varint(p.m);
  w.put_varint(p.ef_construction);
  w.put_f32(p.ml);
  w.put_varint(p.seed);
  w.put_u8(p.max_level);
  w.put_bool(p.use_quantized_construction);
  put_u32(out, static_cast<std::uint32_t>(block.size()));
  out.insert(out.end(), block.begin(), block.end());
  for (std::size_t v : {index.len(), layout.node_size(), NodeStorage::NEIGHBORS_OFFSET, layout.vector_offset(),
                        layout.metadata_offset(), layout.dimensions(), layout.max_neighbors()}) {
    put_u32(out, layout_u32(v));
  }
  // Pads to a multiple of 64 so that the node records start aligned: 100 bytes grow by 28 to 128.
  // The outer remainder keeps a header of exactly 128 from gaining another 64.
  out.resize(out.size() + (64 - out.size() % 64) % 64, 0);
  return out;
}

// `copied_norms` is used only when the records were rewritten at full precision, so
// write_full_precision_nodes has to run first. In that case the mode is full, and the quantizer
// parameters and sums are left out, to agree with the records in the file.
std::vector<std::uint8_t> aux_bytes(const NodeStorage& s, const std::vector<float>& copied_norms) {
  std::vector<std::uint8_t> out;
  const bool copy = needs_full_precision_copy(s);
  const bool sq8 = s.is_sq8() && !copy;
  out.push_back(sq8 ? MODE_SQ8 : MODE_FULL);
  out.push_back(sq8 && s.sq8_trained() ? 1 : 0);
  const std::optional<ScalarParams> params = sq8 ? s.sq8_params() : std::nullopt;
  out.push_back(params ? 1 : 0);
  if (params) {
    const auto* sc = reinterpret_cast<const std::uint8_t*>(&params->scale);
    const auto* of = reinterpret_cast<const std::uint8_t*>(&params->offset);
    out.insert(out.end(), sc, sc + 4);
    out.insert(out.end(), of, of + 4);
  }
  put_array(out, copy ? copied_norms : s.norms());
  put_array(out, sq8 ? s.sq8_sums() : std::vector<std::int32_t>{});
  out.resize(out.size() + RETIRED_FIELDS_SIZE, 0);
  return out;
}

// Makes two passes over the nodes: the first adds up the size of the lists and finds out whether
// there are any, the second appends them in node order, the order map_upper_region insists on.
std::vector<std::uint8_t> upper_region_bytes(const NodeStorage& s) {
  const auto& upper = s.upper_neighbors();
  const std::size_t n = s.len();
  std::size_t payload = 0;
  std::size_t with_upper = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t levels = upper.upper_level_count(static_cast<std::uint32_t>(i));
    if (levels == 0) continue;
    ++with_upper;
    for (std::size_t l = 1; l <= levels; ++l) {
      payload += 4 + 4 * upper.neighbors_at_level(static_cast<std::uint32_t>(i), l).size();
    }
  }
  std::vector<std::uint8_t> out;
  if (with_upper == 0) return out;
  out.reserve(16 + 16 * n + payload);
  put_u32(out, 1);
  put_u32(out, 0);
  put_u64(out, n);
  // The whole table is laid down as zeros first and filled in as the lists are appended. An entry
  // that stays zero tells the reader that the node has no upper levels.
  out.resize(16 + 16 * n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto node = static_cast<std::uint32_t>(i);
    const std::size_t levels = upper.upper_level_count(node);
    if (levels == 0) continue;
    // Where this node's lists begin, counted from the end of the table. With 3 nodes the table
    // ends at 64; node 1 has its entry at byte 32 and its level count at byte 40.
    const std::uint64_t rel = out.size() - (16 + 16 * n);
    const auto count = static_cast<std::uint32_t>(levels);
    std::memcpy(out.data() + 16 + 16 * i, &rel, 8);
    std::memcpy(out.data() + 24 + 16 * i, &count, 4);
    for (std::size_t l = 1; l <= levels; ++l) {
      const auto list = upper.neighbors_at_level(node, l);
      put_u32(out, static_cast<std::uint32_t>(list.size()));
      for (std::uint32_t id : list.ids()) put_u32(out, id);
    }
  }
  return out;
}

void write_section(base::BufferedWriter& f, const std::vector<std::uint8_t>& bytes,
                   const char* what) {
  // The reader enforces the same limit. Throwing here, before the file is put in place, keeps a
  // segment that could not be opened again from replacing the old one.
  if (bytes.size() > MAX_SECTION_SIZE) {
    throw HNSWError::storage(std::string(what) + " of " + str(bytes.size()) + " bytes exceeds the segment file limit");
  }
  const std::uint64_t n = bytes.size();
  f.write(std::as_bytes(std::span(&n, 1)));
  f.write(bytes);
}

// The node block in the full-precision layout, from the training buffer.
std::vector<float> write_full_precision_nodes(base::BufferedWriter& f, const NodeStorage& s,
                                              const NodeStorage& layout) {
  const std::size_t d = s.dimensions();
  // The buffer must hold d floats for every node, in node order: the vector of node i starts at i
  // * d.
  if (s.training_buffer().size() < s.len() * d) {
    throw HNSWError::internal("SQ8 segment without trained codes is missing buffered vectors");
  }
  std::vector<float> norms(s.len());
  std::vector<std::byte> rec(layout.node_size());
  for (std::size_t i = 0; i < s.len(); ++i) {
    const auto node = static_cast<std::uint32_t>(i);
    std::fill(rec.begin(), rec.end(), std::byte{0});
    // Everything in front of the vector is taken over unchanged, so the neighbor list has to lie
    // the same way in the SQ8 and the full-precision layout.
    std::memcpy(rec.data(), s.record(node), layout.vector_offset());
    const float* v = s.training_buffer().data() + i * d;
    std::memcpy(rec.data() + layout.vector_offset(), v, d * sizeof(float));
    // Adding to -0.0 leaves any float as it is, so the start value does not affect the sum. The
    // stored norm is the squared length, without a root: the vector (3, 4) gives 25.
    float sum = -0.0f;
    for (std::size_t j = 0; j < d; ++j) sum += v[j] * v[j];
    norms[i] = sum;
    // The metadata goes to the offset of the target layout: four bytes of slot, then one byte of
    // level.
    const std::uint32_t slot = s.slot(node);
    std::memcpy(rec.data() + layout.metadata_offset(), &slot, 4);
    rec[layout.metadata_offset() + 4] = static_cast<std::byte>(s.level(node));
    f.write(rec);
  }
  return norms;
}

}  // namespace

// Checks the header against itself and the bytes present; whether the nodes fit the file is left
// to SegmentReader::read. A metric or params block that cannot be decoded raises a serialization
// error, the other failures a storage error, and both name the file.
SegmentHeader parse_header(std::span<const std::byte> file, const std::string& name) {
  const auto fail = [&name](const std::string& text) { throw HNSWError::storage(text + " (" + name + ")"); };
  SegmentHeader h;
  try {
    Cursor c(file);
    const auto magic = c.take(8);
    if (std::memcmp(magic.data(), SEGMENT_MAGIC, 8) != 0) {
      std::string list = "[";
      for (std::size_t i = 0; i < 8; ++i) {
        list += (i ? ", " : "") + str(static_cast<std::uint8_t>(magic[i]));
      }
      fail("Invalid segment magic: " + list + "]");
    }
    h.version = c.u32();
    if (h.version < 1 || h.version > SEGMENT_VERSION) {
      fail("Unsupported segment version: " + str(h.version) + " (expected 1 or " + str(SEGMENT_VERSION) + ")");
    }
    h.id = c.u64();
    // A flag byte other than 1 counts as no entry point, and no id is read after it.
    const bool has_entry = c.u8() == 1;
    if (has_entry) h.entry_point = c.u32();
    const std::uint32_t ml = c.u32();
    if (ml > MAX_HEADER_BLOCK) {
      fail("Distance function data too large: " + str(ml) + " bytes (max " + str(MAX_HEADER_BLOCK) + ")");
    }
    const auto metric_block = c.take(ml);
    const std::uint32_t pl_len = c.u32();
    if (pl_len > MAX_HEADER_BLOCK) {
      fail("Params data too large: " + str(pl_len) + " bytes (max " + str(MAX_HEADER_BLOCK) + ")");
    }
    const auto params_block = c.take(pl_len);
    try {
      ruvonex::types::compact::Reader mr({reinterpret_cast<const std::uint8_t*>(metric_block.data()), metric_block.size()});
      h.distance_fn = static_cast<Metric>(mr.enum_index(3));
      ruvonex::types::compact::Reader pr({reinterpret_cast<const std::uint8_t*>(params_block.data()), params_block.size()});
      h.params.m = pr.varint_u64();
      h.params.ef_construction = pr.varint_u64();
      h.params.ml = pr.f32();
      h.params.seed = pr.varint_u64();
      h.params.max_level = pr.u8();
      h.params.use_quantized_construction = pr.boolean();
    } catch (const ruvonex::types::compact::DecodeError& e) {
      throw HNSWError::serialization(std::string(e.what()) + " (" + name + ")");
    }
    if (auto msg = h.params.validate()) fail("Invalid segment parameters: " + *msg);
    // The order is part of the format and must stay the same as in the loop of header_bytes.
    std::size_t* layout[] = {&h.len, &h.node_size, &h.neighbors_offset, &h.vector_offset,
                             &h.metadata_offset, &h.dimensions, &h.max_neighbors};
    for (std::size_t* v : layout) *v = c.u32();
    // With a 1-byte metric block, a 12-byte params block and an entry point this is 57 + 1 + 12 +
    // 4 = 74. The nodes then start at 74 in a version 1 file and at 74 + 54 = 128 in a later one.
    const std::size_t header_size = FIXED_HEADER_SIZE + ml + pl_len + (has_entry ? 4 : 0);
    h.data_offset = header_size;
    if (h.version >= 2) {
      const std::size_t pad = (64 - header_size % 64) % 64;
      // The padding is read, not merely added to the offset, so that a file ending inside it is
      // refused.
      c.take(pad);
      h.data_offset += pad;
    }
  } catch (const Cursor::Short& e) {
    fail(e.what());
  }
  return h;
}

// Node records written between two looks at the cancel scope.
constexpr std::size_t NODE_BYTES_PER_WRITE = std::size_t{4} << 20;

void save_segment(const FrozenSegment& segment, const std::filesystem::path& path) {
  base::ReplaceOptions options;
  // replace_extension supplies the dot, so 7.bin is first written as 7.bin.tmp in the same
  // directory.
  options.temp_path = std::filesystem::path(path).replace_extension("bin.tmp").string();
  options.sync_metadata = false;
  // A stray temporary file is removed by the segment manager's next save.
  options.remove_temp_on_write_failure = false;
  const index::HNSWIndex& index = segment.index();
  const NodeStorage& s = index.storage();
  const bool copy = needs_full_precision_copy(s);
  // Describes the records to write when they are rebuilt at full precision. Otherwise `layout`
  // refers to the storage itself and this one goes unused.
  const NodeStorage full = NodeStorage::create(copy ? s.dimensions() : 0, index.params().m, LOADED_MAX_LEVEL);
  const NodeStorage& layout = copy ? full : s;
  // Emits the parts in the order in which SegmentReader walks them. The records have to precede
  // the auxiliary data for another reason too: rebuilding them yields the norms stored there.
  const auto write = [&](const base::File& file) {
    base::BufferedWriter f(&file);
    f.write(header_bytes(index, segment.id(), layout));
    std::vector<float> copied_norms;
    if (copy) {
      copied_norms = write_full_precision_nodes(f, s, layout);
    } else if (s.len() > 0) {
      // In pieces, so that a cancelled background merge stops writing soon.
      const std::span<const std::byte> nodes = s.node_bytes();
      // A block of 10 MiB goes out as 4, 4 and 2 MiB, with a look at the cancel scope before each
      // piece.
      for (std::size_t at = 0; at < nodes.size(); at += NODE_BYTES_PER_WRITE) {
        background::throw_if_cancelled();
        f.write(nodes.subspan(at, std::min(NODE_BYTES_PER_WRITE, nodes.size() - at)));
      }
    }
    write_section(f, aux_bytes(s, copied_norms), "Auxiliary data");
    write_section(f, upper_region_bytes(s), "Upper-neighbor region");
    f.flush();
    // Before the sync, the longest step of the write.
    background::throw_if_cancelled();
  };
  try {
    base::replace_atomically(path.string(), write, options);
  } catch (const base::IoError& e) {
    // Only a failed rename becomes a storage error; the other I/O errors stay I/O errors.
    // Exceptions of other types thrown while writing pass through unchanged.
    if (e.op() == base::IoOp::Rename) {
      throw HNSWError::storage(std::string("Failed to rename segment file: ") + e.what());
    }
    throw HNSWError::io(e.what());
  }
}

// Leaves of_file at false, so the node block is not moved into huge pages: the mapping may be a
// view of other memory. The segment takes a share of the keepalive, and `file` itself need not
// outlive the call.
FrozenSegment read_segment(const node_storage::Mapping& file, const std::string& name) {
  return SegmentReader(file, name).read();
}

node_storage::Mapping map_segment_file(const std::filesystem::path& path) {
  try {
    return keep_alive(base::ReadOnlyMapping::map_file(path.string()));
  } catch (const base::IoError& e) {
    throw HNSWError::io(e.what());
  }
}

}  // namespace ruvonex::vector::hnsw::segment_persistence

namespace ruvonex::vector::hnsw::segment {

void FrozenSegment::save(const std::filesystem::path& path) const {
  segment_persistence::save_segment(*this, path);
}

namespace {

// Covers every byte of the file, the header padding included.
std::uint32_t crc_of(const node_storage::Mapping& file) {
  return base::crc32_parallel({reinterpret_cast<const std::uint8_t*>(file.data), file.size});
}

}  // namespace

FrozenSegment FrozenSegment::load_mmap(const std::filesystem::path& path,
                                       std::optional<std::uint32_t> expected_crc) {
  const node_storage::Mapping file = segment_persistence::map_segment_file(path);
  // Compared before parsing and on the same mapping that is then read. It catches damage within
  // the vectors, which the structural checks do not notice. Without an expected value only the
  // structure is checked.
  if (expected_crc) {
    const std::uint32_t crc = crc_of(file);
    if (crc != *expected_crc) {
      throw HNSWError::storage("Segment file " + path.string() + " is damaged: CRC-32 " +
                               std::to_string(crc) + " where the manifest records " +
                               std::to_string(*expected_crc));
    }
  }
  // The reader keeps a reference to the name; the temporary string lives until the end of this
  // statement and so outlasts read().
  return segment_persistence::SegmentReader(file, path.string(), true).read();
}

// Maps the file just for this call, as the temporary mapping is released when the statement ends.
// The result is the value load_mmap compares with its expected_crc.
std::uint32_t FrozenSegment::file_crc(const std::filesystem::path& path) {
  return crc_of(segment_persistence::map_segment_file(path));
}

}  // namespace ruvonex::vector::hnsw::segment
