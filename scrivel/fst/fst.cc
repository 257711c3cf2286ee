/*
 * Opens FST bytes by reading the header from the front and the footer from the back, then looks
 * keys up from the root, one transition per byte. A key's value is the sum of the outputs along
 * its path plus the final output of the node where it ends.
 */
#include "scrivel/fst/fst.h"

#include "src/base/endian.h"

namespace scrivel::fst {

using ruvonex::base::load_le;

Fst::Fst(common::SharedBytes bytes) : data_(std::move(bytes)) { open(); }

void Fst::open() {
  const std::span<const std::uint8_t> data = data_.as_slice();
  if (data.size() < HEADER_LEN + FOOTER_LEN) throw Error::format();
  meta_.version = load_le<std::uint64_t>(data.data());
  if (meta_.version != 1 && meta_.version != 2) throw Error::version(VERSION, meta_.version);
  meta_.ty = load_le<std::uint64_t>(data.data() + 8);
  meta_.root_addr = load_le<std::uint64_t>(data.data() + data.size() - 8);
  meta_.len = load_le<std::uint64_t>(data.data() + data.size() - 16);
  // Address 0 stands for a final node without transitions or output, which takes no bytes. As root
  // it means that the empty key is the sole key, so header and footer must be everything.
  if (meta_.root_addr == EMPTY_ADDRESS && data.size() != HEADER_LEN + FOOTER_LEN) {
    throw Error::format();
  }
}

std::optional<Output> Fst::get(std::span<const std::uint8_t> key) const {
  Node node = root();
  Output out = 0;
  for (const std::uint8_t b : key) {
    const std::optional<std::size_t> i = node.find_input(b);
    if (!i) return std::nullopt;
    const Transition t = node.transition(*i);
    out += t.out;
    node = this->node(t.addr);
  }
  if (!node.is_final()) return std::nullopt;
  return out + node.final_output();
}

std::optional<Output> Fst::empty_final_output() const {
  const Node r = root();
  if (r.is_final()) return r.final_output();
  return std::nullopt;
}

}  // namespace scrivel::fst
