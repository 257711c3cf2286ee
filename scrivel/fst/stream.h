// Streams over the keys of an FST, in ascending byte order (a key before its
// extensions), bounded below and above and filtered by an automaton.
// Included by fst.h; use that header.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "scrivel/fst/automaton.h"
#include "scrivel/fst/error.h"
#include "scrivel/fst/node.h"
#include "src/base/bytes.h"

namespace scrivel::fst {

class Fst;

enum class BoundKind { Included, Excluded, Unbounded };

struct Bound {
  BoundKind kind = BoundKind::Unbounded;
  std::vector<std::uint8_t> key;

  bool is_empty_key() const { return kind != BoundKind::Unbounded && key.empty(); }
  // For an upper bound: whether a path `inp` lies beyond it.
  bool exceeded_by(std::span<const std::uint8_t> inp) const {
    if (kind == BoundKind::Unbounded) return false;
    const auto cmp = std::lexicographical_compare_three_way(inp.begin(), inp.end(), key.begin(),
                                                            key.end());
    return kind == BoundKind::Included ? cmp > 0 : cmp >= 0;
  }
};

struct StreamItem {
  std::span<const std::uint8_t> key;  // valid until the stream's next call
  Output value = 0;
};

template <Automaton A>
class Stream;

template <Automaton A>
class StreamBuilder {
 public:
  // `fst` is copied (it shares its bytes); `aut` must outlive the stream.
  StreamBuilder(const Fst& fst, const A& aut) : fst_(&fst), aut_(&aut) {}

  StreamBuilder& ge(std::span<const std::uint8_t> key) { return set(&min_, BoundKind::Included, key); }
  StreamBuilder& gt(std::span<const std::uint8_t> key) { return set(&min_, BoundKind::Excluded, key); }
  StreamBuilder& le(std::span<const std::uint8_t> key) { return set(&max_, BoundKind::Included, key); }
  StreamBuilder& lt(std::span<const std::uint8_t> key) { return set(&max_, BoundKind::Excluded, key); }
  StreamBuilder& ge(std::string_view key) { return ge(ruvonex::base::bytes_of(key)); }
  StreamBuilder& gt(std::string_view key) { return gt(ruvonex::base::bytes_of(key)); }
  StreamBuilder& le(std::string_view key) { return le(ruvonex::base::bytes_of(key)); }
  StreamBuilder& lt(std::string_view key) { return lt(ruvonex::base::bytes_of(key)); }

  Stream<A> into_stream() const { return Stream<A>(*fst_, *aut_, min_, max_); }

 private:
  StreamBuilder& set(Bound* b, BoundKind kind, std::span<const std::uint8_t> key) {
    b->kind = kind;
    b->key.assign(key.begin(), key.end());
    return *this;
  }

  const Fst* fst_;
  const A* aut_;
  Bound min_;
  Bound max_;
};

// A walk over the keys, positioned before its first key when created. It
// keeps a copy of the Fst (sharing its bytes) and a reference to the
// automaton. Moves forward only; once next() returned nothing it stays ended.
// On a damaged FST, next() throws Error (Format) where a node cannot be
// read, leads nowhere, or the walk yields more keys than the footer counts.
template <Automaton A>
class Stream {
 public:
  Stream(const Fst& fst, const A& aut, const Bound& min, const Bound& max)
      : fst_(fst), aut_(&aut), end_at_(max) {
    inp_.reserve(128);
    seek(min, max);
  }

  // The next key within the bounds that the automaton accepts, with its output.
  std::optional<StreamItem> next() {
    if (empty_output_) {
      const Output out = *empty_output_;
      empty_output_.reset();
      if (++yielded_ > fst_.len()) throw Error::format();
      return StreamItem{std::span<const std::uint8_t>(), out};
    }
    while (!stack_.empty()) {
      Entry e = stack_.back();
      stack_.pop_back();
      if (e.done || !aut_->may_match(e.aut_state)) {
        // Every entry above the bottom one was reached by one byte of inp_.
        if (!stack_.empty() && !inp_.empty()) inp_.pop_back();
        continue;
      }
      const Transition t = e.node.transition(e.trans);
      const Output out = e.out + t.out;
      const typename A::State next_state = aut_->accept(e.aut_state, t.inp);
      inp_.push_back(t.inp);
      const Node target = fst_.node(t.addr);
      // Every node of a sound FST but the root of an empty one leads to a
      // key; a dead end would let a damaged FST send the walk down
      // exponentially many paths.
      if (!target.is_final() && target.num_trans() == 0) throw Error::format();
      e.trans += 1;
      e.done = e.trans >= e.node.num_trans();
      stack_.push_back(e);
      stack_.push_back(Entry{target, 0, out, next_state, target.num_trans() == 0});
      if (end_at_.exceeded_by(inp_)) {
        stack_.clear();
        return std::nullopt;
      }
      if (target.is_final() && aut_->is_match(next_state)) {
        // A sound FST yields each of its keys once at most.
        if (++yielded_ > fst_.len()) throw Error::format();
        return StreamItem{inp_, out + target.final_output()};
      }
    }
    return std::nullopt;
  }

 private:
  struct Entry {
    Node node;
    std::size_t trans = 0;  // next transition to take
    Output out = 0;         // output of the path up to this node
    typename A::State aut_state;
    bool done = false;
  };

  void seek(const Bound& min, const Bound& max) {
    const typename A::State start = aut_->start();
    const bool empty_in_range =
        (min.kind == BoundKind::Unbounded || (min.kind == BoundKind::Included && min.key.empty())) &&
        !(max.kind == BoundKind::Excluded && max.key.empty());
    if (empty_in_range && aut_->is_match(start)) empty_output_ = fst_.empty_final_output();

    Node node = fst_.root();
    if (min.kind == BoundKind::Unbounded || min.key.empty()) {
      stack_.push_back(Entry{node, 0, 0, start, node.num_trans() == 0});
      return;
    }
    Output out = 0;
    typename A::State state = start;
    for (const std::uint8_t b : min.key) {
      if (const std::optional<std::size_t> i = node.find_input(b)) {
        const Transition t = node.transition(*i);
        stack_.push_back(Entry{node, *i + 1, out, state, *i + 1 >= node.num_trans()});
        inp_.push_back(b);
        out += t.out;
        state = aut_->accept(state, b);
        node = fst_.node(t.addr);
      } else {
        const std::optional<std::size_t> above = node.first_input_above(b);
        stack_.push_back(Entry{node, above.value_or(node.num_trans()), out, state, !above});
        return;
      }
    }
    if (min.kind == BoundKind::Included) {
      // Step back onto the bound's last byte so the bound itself comes out.
      Entry& last = stack_.back();
      last.trans -= 1;
      last.done = false;
      inp_.pop_back();
    } else {
      stack_.push_back(Entry{node, 0, out, state, node.num_trans() == 0});
    }
  }

  Fst fst_;
  const A* aut_;
  std::vector<std::uint8_t> inp_;       // the path of the current key
  std::optional<Output> empty_output_;  // the empty key, still to be yielded
  std::vector<Entry> stack_;
  Bound end_at_;
  std::uint64_t yielded_ = 0;  // keys returned so far
};

}  // namespace scrivel::fst
