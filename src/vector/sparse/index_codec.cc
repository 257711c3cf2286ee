// The stored form of SparseIndex, in the compact field encoding:
//   postings: count, then per entry dimension (varint), element count, and per
//             element slot (varint) and weight (f32);
//   vectors:  count, then per entry slot (varint), index count and indices
//             (varints), value count and values (f32);
//   len:      varint.
#include <cmath>
#include <string>

#include "src/types/compact/reader.h"
#include "src/types/compact/writer.h"
#include "src/vector/error/store_error.h"
#include "src/vector/sparse/index.h"

namespace ruvonex::vector::sparse::index {

namespace compact = ruvonex::types::compact;

namespace {

// Smallest encoded sizes, which bound every count against the bytes left.
constexpr std::size_t MIN_POSTING_ENTRY = 2;    // dimension, element count
constexpr std::size_t MIN_POSTING_ELEMENT = 5;  // slot, f32 weight
constexpr std::size_t MIN_VECTOR_ENTRY = 3;     // slot, index count, value count

// The first fault of one stored vector, or nothing.
const char* vector_fault(const SparseVector& v) {
  const auto indices = v.indices();
  const auto values = v.values();
  if (indices.size() != values.size()) return "mismatched lengths";
  for (std::size_t i = 1; i < indices.size(); ++i) {
    if (indices[i] <= indices[i - 1]) return "unsorted indices";
  }
  for (float w : values) {
    if (!std::isfinite(w)) return "non-finite weight";
  }
  return nullptr;
}

}  // namespace

std::vector<std::uint8_t> SparseIndex::to_bytes() const {
  std::vector<std::uint8_t> out;
  compact::Writer w(&out);
  w.put_count(postings_.size());
  for (const auto& [dim, list] : postings_) {
    w.put_varint(dim);
    w.put_count(list.elements.size());
    for (const PostingElement& e : list.elements) {
      w.put_varint(e.id);
      w.put_f32(e.weight);
    }
  }
  w.put_count(vectors_.size());
  for (const auto& [slot, v] : vectors_) {
    w.put_varint(slot);
    w.put_count(v.indices().size());
    for (std::uint32_t dim : v.indices()) w.put_varint(dim);
    w.put_count(v.values().size());
    for (float value : v.values()) w.put_f32(value);
  }
  w.put_varint(len_);
  return out;
}

SparseIndex SparseIndex::from_bytes(std::span<const std::uint8_t> bytes) {
  SparseIndex index;
  try {
    compact::Reader r(bytes);
    const std::size_t posting_count = r.count(MIN_POSTING_ENTRY);
    index.postings_.reserve(posting_count);
    for (std::size_t i = 0; i < posting_count; ++i) {
      const std::uint32_t dim = r.varint_u32();
      PostingList list;
      list.elements.resize(r.count(MIN_POSTING_ELEMENT));
      for (PostingElement& e : list.elements) {
        e.id = r.varint_u32();
        e.weight = r.f32();
      }
      index.postings_.insert_or_assign(dim, std::move(list));
    }
    const std::size_t vector_count = r.count(MIN_VECTOR_ENTRY);
    index.vectors_.reserve(vector_count);
    for (std::size_t i = 0; i < vector_count; ++i) {
      const std::uint32_t slot = r.varint_u32();
      std::vector<std::uint32_t> indices(r.count(1));
      for (std::uint32_t& dim : indices) dim = r.varint_u32();
      std::vector<float> values(r.count(4));
      for (float& value : values) value = r.f32();
      index.vectors_.insert_or_assign(slot, SparseVector(std::move(indices), std::move(values)));
    }
    r.varint_u64();  // the stored len; the vectors read are what counts
  } catch (const compact::DecodeError& e) {
    throw error::StoreError(std::string("SparseIndex deserialize: ") + e.what());
  }
  for (const auto& [slot, v] : index.vectors_) {
    if (const char* fault = vector_fault(v)) {
      throw error::StoreError("Corrupted SparseIndex: vector at slot " + std::to_string(slot) + " has " + fault);
    }
  }
  index.len_ = index.vectors_.size();
  return index;
}

}  // namespace ruvonex::vector::sparse::index
