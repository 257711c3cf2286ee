// The FST byte format. All integers little-endian.
//
//   0        8  version (2; 1 is read too: its wide nodes have no index)
//   8        8  FST type (0)
//   16       .  nodes, each written after every node it points to, root last
//   len-16   8  number of keys
//   len-8    8  root address
//
// A node's address is the position of its last byte, the state byte; it is
// decoded backwards from there. Address 0 is the empty final node (final, no
// transitions, final output 0), which has no bytes. A transition's target is
// stored as delta = (node's first byte) - target, 0 meaning address 0. Packed
// values take 1..8 bytes; "sizes" is (delta size << 4) | output size, an
// output size of 0 meaning all outputs are 0. Inputs among the 63
// COMMON_INPUT_BYTES have a code 1..63 that a one-transition node keeps in
// its state byte; other inputs (code 0) take a byte of their own.
//
// Layouts, lowest address first:
//   OneTransNext  [input if code 0] 11cccccc
//                 one transition, output 0, to the node ending just below
//   OneTrans      [output] delta sizes [input if code 0] 10cccccc
//   AnyTrans      [final output] outputs deltas inputs [index] sizes [count] 0fnnnnnn
//                 n transitions, stored in descending input order; f = final;
//                 nnnnnn = n for 1..63, else 0 and a count byte follows
//                 (256 stored as 1); the 256-byte index (index[b] = position
//                 of the transition on b, 255 for none) is present for n > 32.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace scrivel::fst {

using Output = std::uint64_t;
using Addr = std::uint64_t;

inline constexpr std::uint64_t VERSION = 2;
inline constexpr Addr EMPTY_ADDRESS = 0;  // the empty final node
inline constexpr Addr NONE_ADDRESS = 1;   // "not compiled yet", builder only
inline constexpr std::size_t HEADER_LEN = 16;
inline constexpr std::size_t FOOTER_LEN = 16;

struct Transition {
  std::uint8_t inp = 0;
  Output out = 0;
  Addr addr = 0;
  bool operator==(const Transition&) const = default;
};

// The 63 frequent bytes that a one-transition node keeps inside its state
// byte, in code order: code c (1..63) is COMMON_INPUT_BYTES[c - 1].
inline constexpr char COMMON_INPUT_BYTES[] =
    "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";

// 1..63 for a common byte, 0 for every other.
std::uint8_t common_input_code(std::uint8_t byte);
// The byte of code 1..63.
inline std::uint8_t common_input_byte(std::uint8_t code) {
  return static_cast<std::uint8_t>(COMMON_INPUT_BYTES[code - 1]);
}

// The fewest bytes that hold v (1 for 0).
inline std::uint8_t pack_size(std::uint64_t v) {
  std::uint8_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

enum class State : std::uint8_t { OneTransNext, OneTrans, AnyTrans, EmptyFinal };

// A decoded node. It views the FST bytes it was decoded from; those must
// outlive it. Decoding checks that every byte the node's fields and
// transitions occupy lies between the header and the footer, and throws
// Error::format() otherwise, so walking a damaged FST never reads outside it.
class Node {
 public:
  // The node at `addr` in FST bytes of format version `version`.
  static Node decode(std::span<const std::uint8_t> data, std::uint64_t version, Addr addr);

  State state() const { return state_; }
  Addr addr() const { return start_; }
  // The position of the node's first byte.
  Addr end() const { return end_; }
  bool is_final() const { return is_final_; }
  Output final_output() const { return final_output_; }
  std::size_t num_trans() const { return ntrans_; }

  // Index of the transition on `byte`, if the node has one.
  std::optional<std::size_t> find_input(std::uint8_t byte) const;
  // Index of the first transition whose input is greater than `byte`.
  std::optional<std::size_t> first_input_above(std::uint8_t byte) const;

  Transition transition(std::size_t i) const;
  std::uint8_t input(std::size_t i) const;

 private:
  // Kept to 64 bytes: a node is decoded at every step of every lookup.
  const std::uint8_t* data_ = nullptr;
  Addr start_ = 0;
  Addr end_ = 0;
  Output final_output_ = 0;
  std::uint64_t inputs_at_ = 0;   // first input byte (any-trans; the 256-byte index follows)
  std::uint64_t deltas_at_ = 0;   // first byte of the deltas
  std::uint64_t outputs_at_ = 0;  // first byte of the outputs
  std::uint16_t ntrans_ = 0;
  State state_ = State::EmptyFinal;
  bool is_final_ = true;
  bool has_index_ = false;
  std::uint8_t tsize_ = 0;
  std::uint8_t osize_ = 0;
  std::uint8_t one_input_ = 0;  // the input of a one-transition node
};
static_assert(sizeof(Node) <= 64);

// Little-endian value of `n` (0..8) bytes at `p`.
inline std::uint64_t unpack_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

// The target of a transition stored with `delta` in a node whose first byte
// is at `end`; throws Error::format() for a delta that points before the data.
Addr target_of(Addr end, std::uint64_t delta);

inline std::uint8_t Node::input(std::size_t i) const {
  if (state_ != State::AnyTrans) return one_input_;
  return data_[inputs_at_ + ntrans_ - 1 - i];
}

inline std::optional<std::size_t> Node::find_input(std::uint8_t byte) const {
  switch (state_) {
    case State::EmptyFinal:
      return std::nullopt;
    case State::OneTransNext:
    case State::OneTrans:
      if (one_input_ == byte) return 0;
      return std::nullopt;
    case State::AnyTrans:
      break;
  }
  if (has_index_) {
    const std::size_t i = data_[inputs_at_ + ntrans_ + byte];
    if (i >= ntrans_) return std::nullopt;
    return i;
  }
  const std::uint8_t* inputs = data_ + inputs_at_;
  for (std::size_t j = 0; j < ntrans_; ++j) {
    if (inputs[j] == byte) return ntrans_ - 1 - j;
  }
  return std::nullopt;
}

inline std::optional<std::size_t> Node::first_input_above(std::uint8_t byte) const {
  for (std::size_t i = 0; i < ntrans_; ++i) {
    if (input(i) > byte) return i;
  }
  return std::nullopt;
}

inline Transition Node::transition(std::size_t i) const {
  if (state_ == State::OneTransNext) return Transition{one_input_, 0, end_ - 1};
  if (state_ == State::OneTrans) {
    return Transition{one_input_, unpack_le(data_ + outputs_at_, osize_),
                      target_of(end_, unpack_le(data_ + deltas_at_, tsize_))};
  }
  const std::size_t rev = ntrans_ - 1 - i;
  Transition t;
  t.inp = data_[inputs_at_ + rev];
  t.out = unpack_le(data_ + outputs_at_ + rev * osize_, osize_);
  t.addr = target_of(end_, unpack_le(data_ + deltas_at_ + rev * tsize_, tsize_));
  return t;
}

}  // namespace scrivel::fst
