/*
 * Turns the bytes of one FST node into a Node by walking down from its state byte. Node::decode
 * picks the layout from the top two bits of that byte, and a local cursor hands out the position
 * of each field in turn, so the order of its calls is the byte layout read backwards. Field bounds
 * are checked here as they are taken, while targets stored as deltas go through target_of.
 */
#include "scrivel/fst/node.h"

#include "scrivel/fst/error.h"

namespace scrivel::fst {
namespace {

constexpr std::array<std::uint8_t, 256> make_codes() {
  std::array<std::uint8_t, 256> codes{};
  // sizeof counts the closing NUL, so i stops at 62 and the codes run from 1 ('t') to 63 ('G');
  // bytes left at 0 have no code.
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
    // The first test keeps the subtraction from wrapping, and comparing the room left with n
    // avoids an overflowing sum. At pos_ 20, take(4) returns 16 and take(5) throws.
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

}  // namespace

Addr target_of(Addr end, std::uint64_t delta) {
  if (delta == 0) return EMPTY_ADDRESS;
  if (delta > end) throw Error::format();
  return end - delta;
}

std::uint8_t common_input_code(std::uint8_t byte) { return CODES[byte]; }

Node Node::decode(std::span<const std::uint8_t> data, std::uint64_t version, Addr addr) {
  Node n;
  n.data_ = data.data();
  if (addr == EMPTY_ADDRESS) return n;
  // Testing the size first keeps the subtraction from wrapping.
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
      return n;
    }
    n.state_ = State::OneTrans;
    split_sizes(cur.byte(), &n.tsize_, &n.osize_);
    n.deltas_at_ = cur.take(n.tsize_);
    n.outputs_at_ = cur.take(n.osize_);
    n.end_ = cur.pos();
    // A target below the data is refused now, not at the first step.
    target_of(n.end_, unpack_le(n.data_ + n.deltas_at_, n.tsize_));
    return n;
  }
  n.state_ = State::AnyTrans;
  n.is_final_ = (s & 0x40) != 0;
  n.ntrans_ = s & 0x3F;
  if (n.ntrans_ == 0) {
    // A count of 0 stands for a node without transitions; 1 can mean 256 because a single
    // transition fits in the state byte.
    const std::uint8_t count = cur.byte();
    n.ntrans_ = count == 1 ? 256 : count;
  }
  split_sizes(cur.byte(), &n.tsize_, &n.osize_);
  n.has_index_ = version >= 2 && n.ntrans_ > 32;
  if (n.has_index_) cur.take(256);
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

}  // namespace scrivel::fst
