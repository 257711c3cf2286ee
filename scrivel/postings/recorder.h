// Recorders keep one term's occurrences while a segment is built in memory:
// a fixed-size record stored inline as the term's hash-map value, and an
// append-only byte list in the indexing arena holding VInts:
//   DocIdRecorder:          per document, its id minus the previous one;
//   TermFrequencyRecorder:  per document, the delta and its frequency, the
//                           last document's frequency held in current_tf;
//   TfAndPositionRecorder:  per document, the delta, position + 1 per
//                           occurrence and the terminator 0; the last
//                           document's terminator is absent.
// Records are plain bytes (trivially copyable): read out, updated and written
// back on every occurrence.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "scrivel/bitpacker/block_codec.h"
#include "scrivel/postings/doc_id.h"
#include "scrivel/stacker/expull.h"
#include "scrivel/stacker/memory_arena.h"

namespace scrivel::postings {

// Scratch buffers reused across all terms of one serialization.
struct BufferLender {
  std::vector<std::uint8_t> buffer_u8;
  std::vector<std::uint32_t> buffer_u32;

  std::vector<std::uint8_t>& lend_u8() {
    buffer_u8.clear();
    return buffer_u8;
  }
  std::pair<std::vector<std::uint8_t>*, std::vector<std::uint32_t>*> lend_all() {
    buffer_u8.clear();
    buffer_u32.clear();
    return {&buffer_u8, &buffer_u32};
  }
};

// Reads the VInts of a recorded list; a list ending inside a VInt cannot
// come from a recorder and throws.
class VInt32Reader {
 public:
  explicit VInt32Reader(common::Bytes data) : data_(data) {}
  std::optional<std::uint32_t> next() {
    if (data_.empty()) return std::nullopt;
    return bitpacker::read_vint_u32(data_);
  }

 private:
  common::Bytes data_;
};

// Reads a recorded list into `bytes` and calls on_doc(doc, reader) for each
// document, the reader positioned after the document's delta.
template <class OnDoc>
void for_each_recorded_doc(const stacker::ExpUnrolledLinkedList& stack, const stacker::MemoryArena& arena,
                           std::vector<std::uint8_t>& bytes, OnDoc&& on_doc) {
  stack.read_to_end(arena, &bytes);
  VInt32Reader reader(bytes);
  DocId doc = 0;
  while (const auto delta = reader.next()) {
    doc += *delta;
    on_doc(doc, reader);
  }
}

// `Serializer` below offers write_doc(doc, term_freq, position deltas), as
// FieldSerializer does.

struct DocIdRecorder {
  stacker::ExpUnrolledLinkedList stack;
  DocId current_doc = 0;

  static constexpr bool HAS_TERM_FREQ = false;

  void new_doc(DocId doc, stacker::MemoryArena& arena) {
    stacker::writer(&stack, &arena).write_u32_vint(doc - current_doc);
    current_doc = doc;
  }
  void record_position(std::uint32_t, stacker::MemoryArena&) {}
  void close_doc(stacker::MemoryArena&) {}
  std::optional<std::uint32_t> term_doc_freq() const { return std::nullopt; }

  template <class Serializer>
  void serialize(const stacker::MemoryArena& arena, Serializer& serializer, BufferLender& lender) const {
    for_each_recorded_doc(stack, arena, lender.lend_u8(), [&](DocId doc, VInt32Reader&) {
      serializer.write_doc(doc, 0, std::span<const std::uint32_t>());
    });
  }
};

struct TermFrequencyRecorder {
  stacker::ExpUnrolledLinkedList stack;
  DocId current_doc = 0;
  std::uint32_t current_tf = 0;
  std::uint32_t term_doc_freq_ = 0;

  static constexpr bool HAS_TERM_FREQ = true;

  void new_doc(DocId doc, stacker::MemoryArena& arena) {
    term_doc_freq_ += 1;
    stacker::writer(&stack, &arena).write_u32_vint(doc - current_doc);
    current_doc = doc;
  }
  void record_position(std::uint32_t, stacker::MemoryArena&) { current_tf += 1; }
  void close_doc(stacker::MemoryArena& arena) {
    stacker::writer(&stack, &arena).write_u32_vint(current_tf);
    current_tf = 0;
  }
  std::optional<std::uint32_t> term_doc_freq() const { return term_doc_freq_; }

  template <class Serializer>
  void serialize(const stacker::MemoryArena& arena, Serializer& serializer, BufferLender& lender) const {
    for_each_recorded_doc(stack, arena, lender.lend_u8(), [&](DocId doc, VInt32Reader& reader) {
      // The last document's frequency was never closed into the list.
      serializer.write_doc(doc, reader.next().value_or(current_tf), std::span<const std::uint32_t>());
    });
  }
};

struct TfAndPositionRecorder {
  stacker::ExpUnrolledLinkedList stack;
  DocId current_doc = 0;
  std::uint32_t term_doc_freq_ = 0;

  static constexpr bool HAS_TERM_FREQ = true;
  static constexpr std::uint32_t POSITION_END = 0;

  void new_doc(DocId doc, stacker::MemoryArena& arena) {
    stacker::writer(&stack, &arena).write_u32_vint(doc - current_doc);
    current_doc = doc;
    term_doc_freq_ += 1;
  }
  void record_position(std::uint32_t position, stacker::MemoryArena& arena) {
    stacker::writer(&stack, &arena).write_u32_vint(position + 1u);
  }
  void close_doc(stacker::MemoryArena& arena) { stacker::writer(&stack, &arena).write_u32_vint(POSITION_END); }
  std::optional<std::uint32_t> term_doc_freq() const { return term_doc_freq_; }

  template <class Serializer>
  void serialize(const stacker::MemoryArena& arena, Serializer& serializer, BufferLender& lender) const {
    // Plain variables, not a structured binding: older compilers cannot
    // capture a binding in the lambda below.
    const auto buffers = lender.lend_all();
    std::vector<std::uint32_t>* const deltas = buffers.second;
    for_each_recorded_doc(stack, arena, *buffers.first, [&](DocId doc, VInt32Reader& reader) {
      deltas->clear();
      std::uint32_t prev = 1;  // positions are stored plus 1
      while (const auto value = reader.next()) {
        if (*value == POSITION_END) break;
        deltas->push_back(*value - prev);
        prev = *value;
      }
      serializer.write_doc(doc, static_cast<std::uint32_t>(deltas->size()), *deltas);
    });
  }
};

}  // namespace scrivel::postings
