// The borrowed vectors of a whole-graph build: a list of views, or the rows
// of one matrix the caller holds, read in place without a view per row
// beside it (a batch of a million rows would keep 16 MB of views through
// its build). Every vector must stay alive and unchanged while it is read.
#pragma once

#include <cstddef>
#include <span>
#include <type_traits>

namespace ruvonex::vector::hnsw {

class VectorRefs {
 public:
  VectorRefs() = default;
  // Implicit: a list of views is the common form.
  VectorRefs(std::span<const std::span<const float>> list) : list_(list.data()), count_(list.size()) {}
  template <class List>
    requires std::is_convertible_v<const List&, std::span<const std::span<const float>>>
  VectorRefs(const List& list) : VectorRefs(std::span<const std::span<const float>>(list)) {}

  // `count` rows of `length` floats; row i starts at first + i·stride.
  static VectorRefs rows(const float* first, std::size_t stride, std::size_t count, std::size_t length) {
    VectorRefs refs;
    refs.first_ = first;
    refs.stride_ = stride;
    refs.count_ = count;
    refs.length_ = length;
    return refs;
  }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::span<const float> operator[](std::size_t i) const {
    if (list_ != nullptr) return list_[i];
    return {first_ + i * stride_, length_};
  }

 private:
  const std::span<const float>* list_ = nullptr;  // the views, or null for rows
  const float* first_ = nullptr;
  std::size_t stride_ = 0;  // floats
  std::size_t count_ = 0;
  std::size_t length_ = 0;
};

}  // namespace ruvonex::vector::hnsw
