// The document store's skip index: layers of checkpoints that map document
// ids to the stored blocks holding them. Layer 0 has one checkpoint per
// stored block; each layer above has one per serialized block of 8
// checkpoints of the layer below. The file holds the coarsest layer first:
//
//   layer count VInt | cumulative layer ends VInt... | layer bytes...
//   checkpoint block: count VInt (1..8) | first doc VInt | first offset VInt
//                     | per checkpoint: doc count VInt, byte length VInt
//
// Format: docs/text_index_format.md
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "scrivel/common/doc_id.h"
#include "scrivel/common/shared_bytes.h"

namespace scrivel::store {

using common::DocId;

struct Checkpoint {
  DocId doc_start = 0;  // doc range [doc_start, doc_end)
  DocId doc_end = 0;
  std::uint64_t byte_start = 0;  // byte range [byte_start, byte_end)
  std::uint64_t byte_end = 0;

  // Starts where `previous` ends, in documents and in bytes.
  bool follows(const Checkpoint& previous) const {
    return doc_start == previous.doc_end && byte_start == previous.byte_end;
  }
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

inline constexpr std::size_t CHECKPOINT_PERIOD = 8;

class SkipIndexBuilder {
 public:
  // Adds the checkpoint of the next stored block; it must follow the last one.
  void insert(Checkpoint checkpoint);
  // Appends the serialized index to out.
  void serialize_into(std::vector<std::uint8_t>& out);

 private:
  struct Layer {
    std::vector<std::uint8_t> buffer;  // serialized checkpoint blocks so far
    std::vector<Checkpoint> block;     // the block being filled, at most 8
    void push(const Checkpoint& checkpoint);
    std::optional<Checkpoint> flush_block();
  };
  std::vector<Layer> layers_;  // layer 0 first
};

// The index as read from a store file. Immutable; shared by readers.
class SkipIndex {
 public:
  // Throws common::IoError for a layer list that is cut short, out of order
  // or larger than the data.
  static SkipIndex open(common::SharedBytes data);

  // The layer-0 checkpoint whose documents include target; nothing when no
  // checkpoint does (or the index is damaged on the way).
  std::optional<Checkpoint> seek(DocId target) const;
  // Every checkpoint of layer 0, in order (stops at damaged data).
  std::vector<Checkpoint> checkpoints() const;

 private:
  std::vector<common::SharedBytes> layers_;  // coarsest first, layer 0 last
};

}  // namespace scrivel::store
