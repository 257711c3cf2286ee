#include "scrivel/fst/node.h"

#include "scrivel/fst/error.h"

namespace scrivel::fst {
namespace {

constexpr std::array<std::uint8_t, 256> make_codes() {
  std::array<std::uint8_t, 256> codes{};
  for (std::size_t i = 0; i + 1 < sizeof(COMMON_INPUT_BYTES); ++i) {
    codes[static_cast<std::uint8_t>(COMMON_INPUT_BYTES[i])] = static_cast<std::uint8_t>(i + 1);
  }
  return codes;
}
constexpr std::array<std::uint8_t, 256> CODES = make_codes();

// Reads a node downwards from its state byte, refusing to step into the header.
class Cursor {
 public:
  Cursor(const std::uint8_t* data, std::uint64_t pos) : data_(data), pos_(pos) {}
  // Moves down by n bytes and returns the position of the first of them.
  std::uint64_t take(std::uint64_t n) {
    if (pos_ < HEADER_LEN || pos_ - HEADER_LEN < n) throw Error::format();
    pos_ -= n;
    return pos_;
  }
  std::uint8_t byte() { return data_[take(1)]; }
  std::uint64_t pos() const { return pos_; }

 private:
  const std::uint8_t* data_;
  std::uint64_t pos_;
};

void split_sizes(std::uint8_t sizes, std::uint8_t* tsize, std::uint8_t* osize) {
  *tsize = sizes >> 4;
  *osize = sizes & 0x0F;
  if (*tsize > 8 || *osize > 8) throw Error::format();
}

Addr target_of(Addr end, std::uint64_t delta) {
  if (delta == 0) return EMPTY_ADDRESS;
  if (delta > end) throw Error::format();
  return end - delta;
}

}  // namespace

std::uint8_t common_input_code(std::uint8_t byte) { return CODES[byte]; }

Node Node::decode(std::span<const std::uint8_t> data, std::uint64_t version, Addr addr) {
  Node n;
  n.data_ = data.data();
  if (addr == EMPTY_ADDRESS) return n;
  if (data.size() < HEADER_LEN + FOOTER_LEN || addr < HEADER_LEN ||
      addr >= data.size() - FOOTER_LEN) {
    throw Error::format();
  }
  n.start_ = addr;
  const std::uint8_t s = data[addr];
  // The state byte itself is at `addr`; fields lie below it.
  Cursor cur(data.data(), addr);
  if (s >= 0x80) {
    n.is_final_ = false;
    n.ntrans_ = 1;
    const std::uint8_t code = s & 0x3F;
    n.one_input_ = code != 0 ? common_input_byte(code) : n.data_[cur.take(1)];
    if (s >= 0xC0) {
      n.state_ = State::OneTransNext;
      n.end_ = cur.pos();
      n.one_addr_ = n.end_ - 1;
      return n;
    }
    n.state_ = State::OneTrans;
    split_sizes(cur.byte(), &n.tsize_, &n.osize_);
    const std::uint64_t delta = unpack_le(n.data_ + cur.take(n.tsize_), n.tsize_);
    n.one_output_ = unpack_le(n.data_ + cur.take(n.osize_), n.osize_);
    n.end_ = cur.pos();
    n.one_addr_ = target_of(n.end_, delta);
    return n;
  }
  n.state_ = State::AnyTrans;
  n.is_final_ = (s & 0x40) != 0;
  n.ntrans_ = s & 0x3F;
  if (n.ntrans_ == 0) {
    const std::uint8_t count = cur.byte();
    n.ntrans_ = count == 1 ? 256 : count;
  }
  split_sizes(cur.byte(), &n.tsize_, &n.osize_);
  n.has_index_ = version >= 2 && n.ntrans_ > 32;
  if (n.has_index_) n.index_at_ = cur.take(256);
  n.inputs_at_ = cur.take(n.ntrans_);
  n.deltas_at_ = cur.take(n.ntrans_ * n.tsize_);
  n.outputs_at_ = cur.take(n.ntrans_ * n.osize_);
  if (n.is_final_ && n.osize_ > 0) {
    n.final_output_ = unpack_le(n.data_ + cur.take(n.osize_), n.osize_);
  } else {
    n.final_output_ = 0;
  }
  n.end_ = cur.pos();
  return n;
}

std::uint8_t Node::input(std::size_t i) const {
  if (state_ != State::AnyTrans) return one_input_;
  return data_[inputs_at_ + ntrans_ - 1 - i];
}

std::optional<std::size_t> Node::find_input(std::uint8_t byte) const {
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
    const std::size_t i = data_[index_at_ + byte];
    if (i >= ntrans_) return std::nullopt;
    return i;
  }
  const std::uint8_t* inputs = data_ + inputs_at_;
  for (std::size_t j = 0; j < ntrans_; ++j) {
    if (inputs[j] == byte) return ntrans_ - 1 - j;
  }
  return std::nullopt;
}

std::optional<std::size_t> Node::first_input_above(std::uint8_t byte) const {
  for (std::size_t i = 0; i < ntrans_; ++i) {
    if (input(i) > byte) return i;
  }
  return std::nullopt;
}

Transition Node::transition(std::size_t i) const {
  if (state_ != State::AnyTrans) return Transition{one_input_, one_output_, one_addr_};
  const std::size_t rev = ntrans_ - 1 - i;
  Transition t;
  t.inp = data_[inputs_at_ + rev];
  t.out = unpack_le(data_ + outputs_at_ + rev * osize_, osize_);
  t.addr = target_of(end_, unpack_le(data_ + deltas_at_ + rev * tsize_, tsize_));
  return t;
}

}  // namespace scrivel::fst
