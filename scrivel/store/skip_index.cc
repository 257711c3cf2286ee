/*
 * Builds the layered checkpoint index while blocks are added, and searches it from the coarsest
 * layer down. A full block of checkpoints is serialized into its layer's buffer and summed up by
 * one checkpoint for the layer above, whose byte range points into that buffer. A seek follows
 * these ranges layer by layer until it reaches the stored block's checkpoint. The builder's
 * serialize_into belongs after the last insert, because it flushes blocks that are only partly
 * filled.
 */
#include "scrivel/store/skip_index.h"

#include <array>
#include <limits>
#include <span>

#include "scrivel/common/panic.h"
#include "scrivel/common/vint.h"

namespace scrivel::store {
namespace {

using common::VInt;

// Needs a non-empty block whose checkpoints follow one another, since only the first start is
// stored. Doc ranges [0, 10) and [10, 25) become first doc 0 and counts 10 and 15.
void serialize_block(const std::vector<Checkpoint>& block, std::vector<std::uint8_t>& out) {
  VInt::serialize_into_vec(block.size(), &out);
  VInt::serialize_into_vec(block.front().doc_start, &out);
  VInt::serialize_into_vec(block.front().byte_start, &out);
  for (const Checkpoint& c : block) {
    VInt::serialize_into_vec(c.doc_end - c.doc_start, &out);
    VInt::serialize_into_vec(c.byte_end - c.byte_start, &out);
  }
}

// One decoded checkpoint block; kept on the stack, as a lookup decodes one
// per layer.
struct DecodedBlock {
  std::array<Checkpoint, CHECKPOINT_PERIOD> items;
  std::size_t count = 0;
  std::span<const Checkpoint> checkpoints() const { return {items.data(), count}; }
};

// Reads the next checkpoint block from the front of `in`; false when it
// cannot be decoded or holds no checkpoint.
bool deserialize_block(common::Bytes& in, DecodedBlock& block) {
  try {
    constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t count = VInt::deserialize_u64(in);
    // The upper bound protects items, which has room for CHECKPOINT_PERIOD checkpoints.
    if (count == 0 || count > CHECKPOINT_PERIOD) return false;
    std::uint64_t doc = VInt::deserialize_u64(in);
    std::uint64_t offset = VInt::deserialize_u64(in);
    if (doc > U32_MAX) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t num_docs = VInt::deserialize_u64(in);
      const std::uint64_t num_bytes = VInt::deserialize_u64(in);
      // Compares with the room left, because adding first could wrap around. With doc at
      // 4,294,967,290, a count of 5 passes and 6 is refused.
      if (num_docs > U32_MAX - doc ||
          num_bytes > std::numeric_limits<std::uint64_t>::max() - offset) {
        return false;
      }
      block.items[i] = Checkpoint{static_cast<DocId>(doc), static_cast<DocId>(doc + num_docs),
                                  offset, offset + num_bytes};
      doc += num_docs;
      offset += num_bytes;
    }
    block.count = static_cast<std::size_t>(count);
    return true;
  } catch (const common::IoError&) {
    return false;
  }
}

// Calls f on each checkpoint of a layer from byte position `start` until f
// returns true (then returns that checkpoint) or the layer ends.
template <typename F>
std::optional<Checkpoint> scan_layer(const common::SharedBytes& layer, std::uint64_t start, F&& f) {
  // start may come from a checkpoint read from the file, and subspan must not be given a position
  // past the end.
  if (start > layer.len()) return std::nullopt;
  common::Bytes in = layer.as_slice().subspan(start);
  DecodedBlock block;
  while (!in.empty()) {
    // Blocks carry no separators: the next one starts where decoding stopped, so after a damaged
    // block the scan cannot go on.
    if (!deserialize_block(in, block)) return std::nullopt;
    for (const Checkpoint& c : block.checkpoints()) {
      if (f(c)) return c;
    }
  }
  return std::nullopt;
}

}  // namespace

void SkipIndexBuilder::Layer::push(const Checkpoint& checkpoint) {
  if (!block.empty() && !checkpoint.follows(block.back()))
    common::panic("skip index checkpoint does not follow");
  block.push_back(checkpoint);
}

std::optional<Checkpoint> SkipIndexBuilder::Layer::flush_block() {
  if (block.empty()) return std::nullopt;
  const std::uint64_t start = buffer.size();
  serialize_block(block, buffer);
  // start was taken before serializing, so this range covers exactly the new block, counted from
  // the start of this layer's buffer.
  const Checkpoint up{block.front().doc_start, block.back().doc_end, start, buffer.size()};
  block.clear();
  return up;
}

// Works like a carry in counting: the 64th insert completes the eighth block of layer 0, whose
// checkpoint completes the first block of layer 1, which in turn starts layer 2.
void SkipIndexBuilder::insert(Checkpoint checkpoint) {
  for (std::size_t level = 0;; ++level) {
    if (level == layers_.size()) layers_.emplace_back();
    Layer& layer = layers_[level];
    layer.push(checkpoint);
    if (layer.block.size() < CHECKPOINT_PERIOD) return;
    checkpoint = *layer.flush_block();
  }
}

void SkipIndexBuilder::serialize_into(std::vector<std::uint8_t>& out) {
  std::optional<Checkpoint> from_below;
  for (Layer& layer : layers_) {
    // The partial block's checkpoint has to reach the layer above before that layer is flushed. It
    // fits, as insert leaves fewer than eight checkpoints in a block. The top layer's own
    // checkpoint is dropped, since readers scan that layer from its start.
    if (from_below) layer.push(*from_below);
    from_below = layer.flush_block();
  }
  VInt::serialize_into_vec(layers_.size(), &out);
  std::uint64_t end = 0;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    // Ends add up from the coarsest layer: buffers of 10 and 40 bytes are written as 10 and 50.
    end += it->buffer.size();
    VInt::serialize_into_vec(end, &out);
  }
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it)
    out.insert(out.end(), it->buffer.begin(), it->buffer.end());
}

SkipIndex SkipIndex::open(common::SharedBytes data) {
  common::Bytes in = data.as_slice();
  const std::uint64_t num_layers = VInt::deserialize_u64(in);
  // Each end read takes at least one byte or fails, so a corrupt count
  // cannot make the list outgrow the data.
  std::vector<std::uint64_t> ends;
  for (std::uint64_t i = 0; i < num_layers; ++i) ends.push_back(VInt::deserialize_u64(in));
  // Reading the count and the ends has advanced in, so the difference is the header's length, and
  // the ends count from there.
  const std::uint64_t area_start = data.len() - in.size();
  SkipIndex index;
  std::uint64_t start = 0;
  for (const std::uint64_t end : ends) {
    if (end < start || end > in.size()) {
      throw common::IoError(common::IoErrorKind::InvalidData,
                            "skip index layer ends out of order or out of range");
    }
    index.layers_.push_back(data.slice(area_start + start, area_start + end));
    start = end;
  }
  return index;
}

std::optional<Checkpoint> SkipIndex::seek(DocId target) const {
  if (layers_.empty()) return std::nullopt;
  // Only byte_start matters here: it starts the scan of the coarsest layer at 0, and the first
  // match replaces the rest.
  Checkpoint current{0, 1, 0, layers_.front().len()};
  for (const common::SharedBytes& layer : layers_) {
    const auto found = scan_layer(layer, current.byte_start,
                                  [&](const Checkpoint& c) { return c.doc_end > target; });
    if (!found) return std::nullopt;
    current = *found;
  }
  // The scans test doc_end alone, so a target before the first document of the checkpoint found is
  // caught only here.
  if (target < current.doc_start) return std::nullopt;
  return current;
}

std::vector<Checkpoint> SkipIndex::checkpoints() const {
  std::vector<Checkpoint> all;
  if (layers_.empty()) return all;
  scan_layer(layers_.back(), 0, [&](const Checkpoint& c) {
    all.push_back(c);
    // Never accepting a checkpoint makes the scan run through the whole layer.
    return false;
  });
  return all;
}

}  // namespace scrivel::store
