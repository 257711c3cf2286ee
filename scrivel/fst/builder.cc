#include "scrivel/fst/builder.h"

#include <algorithm>
#include <stdexcept>

#include "scrivel/fst/error.h"
#include "src/base/endian.h"

namespace scrivel::fst {
namespace {

constexpr std::size_t REGISTRY_BUCKETS = 10000;
constexpr std::size_t REGISTRY_CELLS_PER_BUCKET = 2;
// A sink builder hands its bytes on in chunks of about this size.
constexpr std::size_t SINK_CHUNK = 64 * 1024;
constexpr std::size_t MEMORY_INITIAL_CAPACITY = 10240;

[[noreturn]] void internal(const char* message) { throw std::logic_error(message); }

void pack(std::vector<std::uint8_t>& buf, std::uint64_t v, std::uint8_t nbytes) {
  if (!(pack_size(v) <= nbytes && nbytes <= 8)) {
    internal("assertion failed: pack_size(n as u64) <= nbytes && nbytes <= 8");
  }
  for (std::uint8_t i = 0; i < nbytes; ++i) buf.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Nodes written lately, so that an equal node (same fields, same targets)
// is pointed to instead of written again. Each bucket keeps its two most
// recently used nodes, most recent first. A bucket's cells are made when a
// node first hashes to it: a small map touches few buckets, and a builder
// is made for every field of every segment.
class Registry {
 public:
  struct Cell {
    Addr addr = NONE_ADDRESS;  // NONE_ADDRESS: empty
    BuilderNode node;
  };

  Registry() : first_cell_(REGISTRY_BUCKETS, UNTOUCHED) {}

  // The address of an equal node written before, or nullopt and in
  // *fill the cell whose address the caller sets once it wrote the node.
  std::optional<Addr> find_or_claim(const BuilderNode& node, std::size_t* fill) {
    std::uint32_t& first = first_cell_[hash(node) % REGISTRY_BUCKETS];
    if (first == UNTOUCHED) {
      first = static_cast<std::uint32_t>(cells_.size());
      cells_.resize(cells_.size() + REGISTRY_CELLS_PER_BUCKET);
    }
    const std::size_t start = first;
    for (std::size_t i = 0; i < REGISTRY_CELLS_PER_BUCKET; ++i) {
      const Cell& c = cells_[start + i];
      if (c.addr != NONE_ADDRESS && c.node == node) {
        to_front(start, i);
        return cells_[start].addr;
      }
    }
    Cell& last = cells_[start + REGISTRY_CELLS_PER_BUCKET - 1];
    last.addr = NONE_ADDRESS;
    last.node.is_final = node.is_final;
    last.node.final_output = node.final_output;
    last.node.trans.assign(node.trans.begin(), node.trans.end());
    to_front(start, REGISTRY_CELLS_PER_BUCKET - 1);
    *fill = start;
    return std::nullopt;
  }

  void set_addr(std::size_t cell, Addr addr) { cells_[cell].addr = addr; }

 private:
  static constexpr std::uint32_t UNTOUCHED = ~std::uint32_t{0};

  // 64-bit FNV-1a over whole 64-bit words.
  static std::uint64_t hash(const BuilderNode& node) {
    std::uint64_t h = 14695981039346656037ULL;
    auto mix = [&h](std::uint64_t w) { h = (h ^ w) * 1099511628211ULL; };
    mix(node.is_final ? 1 : 0);
    mix(node.final_output);
    for (const Transition& t : node.trans) {
      mix(t.inp);
      mix(t.out);
      mix(t.addr);
    }
    return h;
  }

  void to_front(std::size_t start, std::size_t i) {
    std::rotate(cells_.begin() + static_cast<std::ptrdiff_t>(start),
                cells_.begin() + static_cast<std::ptrdiff_t>(start + i),
                cells_.begin() + static_cast<std::ptrdiff_t>(start + i + 1));
  }

  std::vector<std::uint32_t> first_cell_;  // per bucket: its first cell in cells_, or UNTOUCHED
  std::vector<Cell> cells_;                // REGISTRY_CELLS_PER_BUCKET per touched bucket
};

}  // namespace

class MapBuilder::Builder {
 public:
  explicit Builder(common::Write* sink) : sink_(sink) {
    if (sink_ == nullptr) buf_.reserve(MEMORY_INITIAL_CAPACITY);
    ruvonex::base::append_le<std::uint64_t>(&buf_, VERSION);
    ruvonex::base::append_le<std::uint64_t>(&buf_, 0);  // FST type
    cnt_ = buf_.size();
    stack_.reserve(64);
    stack_.emplace_back();  // the root: not final, no transitions
    depth_ = 1;
    flush_if_full();
  }

  void insert(std::span<const std::uint8_t> key, Output out) {
    check_last_key(key);
    if (key.empty()) {
      len_ = 1;
      stack_[0].node.is_final = true;
      stack_[0].node.final_output = out;
      return;
    }
    const std::size_t p = common_prefix_and_set_output(key, &out);
    if (p == key.size()) internal("assertion failed: the key extends no previous key");
    ++len_;
    compile_from(p);
    add_suffix(key.subspan(p), out);
  }

  std::vector<std::uint8_t> finish() {
    compile_from(0);
    if (depth_ != 1 || stack_[0].has_last) internal("assertion failed: self.stack.len() == 1");
    const Addr root = compile(stack_[0].node);
    ruvonex::base::append_le<std::uint64_t>(&buf_, len_);
    ruvonex::base::append_le<std::uint64_t>(&buf_, root);
    cnt_ += 16;
    if (sink_ == nullptr) return std::move(buf_);
    sink_->write_all(buf_);
    buf_.clear();
    sink_->flush();
    return {};
  }

  std::uint64_t len() const { return len_; }
  std::uint64_t bytes_written() const { return cnt_; }

 private:
  struct Unfinished {
    BuilderNode node;
    bool has_last = false;  // a pending transition to the next stack entry
    std::uint8_t last_inp = 0;
    Output last_out = 0;
  };

  void check_last_key(std::span<const std::uint8_t> key) {
    if (has_last_key_) {
      const auto cmp = std::lexicographical_compare_three_way(key.begin(), key.end(),
                                                              last_key_.begin(), last_key_.end());
      if (cmp == 0) throw Error::duplicate_key(key);
      if (cmp < 0) throw Error::out_of_order(last_key_, key);
    }
    last_key_.assign(key.begin(), key.end());
    has_last_key_ = true;
  }

  // Walks the pending transitions that the key follows, leaves on each the
  // smaller of its output and what is left of `out`, and pushes the excess
  // one level down. Returns the length of the shared prefix.
  std::size_t common_prefix_and_set_output(std::span<const std::uint8_t> key, Output* out) {
    std::size_t i = 0;
    while (i < key.size() && i < depth_) {
      Unfinished& e = stack_[i];
      if (!e.has_last || e.last_inp != key[i]) break;
      const Output common = std::min(e.last_out, *out);
      const Output add = e.last_out - common;
      *out -= common;
      e.last_out = common;
      ++i;
      if (add != 0) add_output_prefix(stack_[i], add);
    }
    return i;
  }

  static void add_output_prefix(Unfinished& e, Output add) {
    if (e.node.is_final) e.node.final_output += add;
    for (Transition& t : e.node.trans) t.out += add;
    if (e.has_last) e.last_out += add;
  }

  void compile_from(std::size_t p) {
    Addr addr = NONE_ADDRESS;
    while (depth_ > p + 1) {
      Unfinished& e = stack_[--depth_];
      if (addr == NONE_ADDRESS) {
        if (e.has_last) internal("assertion failed: self.last.is_none()");
      } else {
        freeze_last(e, addr);
      }
      addr = compile(e.node);
    }
    Unfinished& top = stack_[depth_ - 1];
    if (top.has_last) {
      if (addr == NONE_ADDRESS) internal("assertion failed: a pending transition without target");
      freeze_last(top, addr);
    }
  }

  static void freeze_last(Unfinished& e, Addr addr) {
    e.node.trans.push_back(Transition{e.last_inp, e.last_out, addr});
    e.has_last = false;
  }

  Unfinished& push() {
    if (depth_ == stack_.size()) stack_.emplace_back();
    Unfinished& e = stack_[depth_++];
    e.node.is_final = false;
    e.node.final_output = 0;
    e.node.trans.clear();
    e.has_last = false;
    return e;
  }

  void add_suffix(std::span<const std::uint8_t> suffix, Output out) {
    Unfinished& top = stack_[depth_ - 1];
    top.has_last = true;
    top.last_inp = suffix[0];
    top.last_out = out;
    for (std::size_t i = 1; i < suffix.size(); ++i) {
      Unfinished& e = push();
      e.has_last = true;
      e.last_inp = suffix[i];
      e.last_out = 0;
    }
    push().node.is_final = true;
  }

  Addr compile(const BuilderNode& node) {
    if (node.is_final && node.trans.empty() && node.final_output == 0) return EMPTY_ADDRESS;
    std::size_t cell = 0;
    if (std::optional<Addr> found = registry_.find_or_claim(node, &cell)) return *found;
    const std::size_t before = buf_.size();
    encode(node, cnt_);
    cnt_ += buf_.size() - before;
    last_addr_ = cnt_ - 1;
    registry_.set_addr(cell, last_addr_);
    flush_if_full();
    return last_addr_;
  }

  // Appends the node's bytes in ascending address order; `start` is the
  // address its first byte gets.
  void encode(const BuilderNode& node, Addr start) {
    const std::size_t n = node.trans.size();
    if (n > 256) internal("assertion failed: node.trans.len() <= 256");
    if (n == 1 && !node.is_final) {
      const Transition& t = node.trans[0];
      const std::uint8_t code = common_input_code(t.inp);
      if (t.addr == last_addr_ && t.out == 0) {
        if (code == 0) buf_.push_back(t.inp);
        buf_.push_back(0xC0 | code);
        return;
      }
      const std::uint64_t delta = t.addr == EMPTY_ADDRESS ? 0 : start - t.addr;
      const std::uint8_t tsize = pack_size(delta);
      const std::uint8_t osize = t.out == 0 ? 0 : pack_size(t.out);
      if (osize != 0) pack(buf_, t.out, osize);
      pack(buf_, delta, tsize);
      buf_.push_back(static_cast<std::uint8_t>(tsize << 4 | osize));
      if (code == 0) buf_.push_back(t.inp);
      buf_.push_back(0x80 | code);
      return;
    }
    std::uint8_t osize = 0;
    std::uint8_t tsize = 0;
    const Output final_output = node.is_final ? node.final_output : 0;
    bool any_output = final_output != 0;
    for (const Transition& t : node.trans) any_output = any_output || t.out != 0;
    if (any_output) {
      osize = pack_size(final_output);
      for (const Transition& t : node.trans) osize = std::max(osize, pack_size(t.out));
    }
    for (const Transition& t : node.trans) {
      tsize = std::max(tsize, pack_size(t.addr == EMPTY_ADDRESS ? 0 : start - t.addr));
    }
    if (node.is_final && osize > 0) pack(buf_, final_output, osize);
    if (osize > 0) {
      for (std::size_t i = n; i-- > 0;) pack(buf_, node.trans[i].out, osize);
    }
    for (std::size_t i = n; i-- > 0;) {
      const Addr a = node.trans[i].addr;
      pack(buf_, a == EMPTY_ADDRESS ? 0 : start - a, tsize);
    }
    for (std::size_t i = n; i-- > 0;) buf_.push_back(node.trans[i].inp);
    if (n > 32) {
      std::uint8_t index[256];
      std::fill(std::begin(index), std::end(index), 255);
      for (std::size_t i = 0; i < n; ++i) index[node.trans[i].inp] = static_cast<std::uint8_t>(i);
      buf_.insert(buf_.end(), std::begin(index), std::end(index));
    }
    buf_.push_back(static_cast<std::uint8_t>(tsize << 4 | osize));
    const bool count_in_state = n >= 1 && n <= 63;
    if (!count_in_state) buf_.push_back(n == 256 ? 1 : static_cast<std::uint8_t>(n));
    buf_.push_back(static_cast<std::uint8_t>((node.is_final ? 0x40 : 0) |
                                             (count_in_state ? n : 0)));
  }

  void flush_if_full() {
    if (sink_ != nullptr && buf_.size() >= SINK_CHUNK) {
      sink_->write_all(buf_);
      buf_.clear();
    }
  }

  common::Write* sink_;  // null: the bytes stay in buf_
  std::vector<std::uint8_t> buf_;  // bytes not handed to the sink yet
  std::uint64_t cnt_ = 0;          // bytes produced, header included
  std::vector<Unfinished> stack_;  // the path of the last key; entries past depth_ are spare
  std::size_t depth_ = 0;
  Registry registry_;
  std::vector<std::uint8_t> last_key_;
  bool has_last_key_ = false;
  Addr last_addr_ = NONE_ADDRESS;  // the last node written
  std::uint64_t len_ = 0;
};

MapBuilder::MapBuilder(common::Write* sink) : b_(std::make_unique<Builder>(sink)) {}
MapBuilder::MapBuilder(std::unique_ptr<Builder> b) : b_(std::move(b)) {}
MapBuilder MapBuilder::memory() { return MapBuilder(std::make_unique<Builder>(nullptr)); }
MapBuilder::MapBuilder(MapBuilder&&) noexcept = default;
MapBuilder& MapBuilder::operator=(MapBuilder&&) noexcept = default;
MapBuilder::~MapBuilder() = default;

void MapBuilder::insert(std::span<const std::uint8_t> key, std::uint64_t value) {
  b_->insert(key, value);
}
std::uint64_t MapBuilder::len() const { return b_->len(); }
std::uint64_t MapBuilder::bytes_written() const { return b_->bytes_written(); }
std::vector<std::uint8_t> MapBuilder::into_inner() { return b_->finish(); }

}  // namespace scrivel::fst
