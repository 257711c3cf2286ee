#include "scrivel/fst/regex/program.h"

#include <cstdio>
#include <span>
#include <stdexcept>
#include <unordered_map>

#include "scrivel/fst/regex/error.h"
#include "scrivel/fst/regex/unicode.h"

namespace scrivel::fst::regex {

std::string Inst::debug() const {
  char buf[48];
  switch (kind) {
    case Kind::Match:
      return "Match";
    case Kind::Jump:
      std::snprintf(buf, sizeof(buf), "JUMP %u", a);
      break;
    case Kind::Split:
      std::snprintf(buf, sizeof(buf), "SPLIT %u, %u", a, b);
      break;
    case Kind::Range:
      std::snprintf(buf, sizeof(buf), "RANGE %X-%X", a, b);
      break;
  }
  return buf;
}

namespace {

class Compiler {
 public:
  explicit Compiler(std::size_t size_limit) : size_limit_(size_limit) {}

  std::vector<Inst> compile(const Hir& hir) {
    c(hir);
    push(Inst{Inst::Kind::Match});
    return std::move(insts_);
  }

 private:
  using Kind = Inst::Kind;

  std::uint32_t next_pc() const { return static_cast<std::uint32_t>(insts_.size()); }
  std::uint32_t push(Inst inst) {
    insts_.push_back(inst);
    return next_pc() - 1;
  }
  std::uint32_t placeholder(Kind kind) { return push(Inst{kind}); }

  void set_jump(std::uint32_t pc, std::uint32_t target) {
    if (insts_[pc].kind != Kind::Jump) throw std::logic_error("BUG: Invalid jump index.");
    insts_[pc].a = target;
  }
  void set_split(std::uint32_t pc, std::uint32_t first, std::uint32_t second) {
    if (insts_[pc].kind != Kind::Split) throw std::logic_error("BUG: Invalid split index.");
    insts_[pc].a = first;
    insts_[pc].b = second;
  }

  void check_size() const {
    if (size_limit_ / INST_SIZE < insts_.size()) throw Error::compiled_too_big(size_limit_);
  }

  // Alternatives: a Split before each but the last, a Jump past the end after each.
  template <typename Each>
  void alternatives(std::size_t n, Each each) {
    std::vector<std::uint32_t> jumps;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const std::uint32_t split = placeholder(Kind::Split);
      each(i);
      const std::uint32_t jump = placeholder(Kind::Jump);
      jumps.push_back(jump);
      set_split(split, split + 1, jump + 1);
    }
    if (n > 0) each(n - 1);
    for (const std::uint32_t j : jumps) set_jump(j, next_pc());
  }

  void c(const Hir& h) {
    switch (h.kind) {
      case Hir::Kind::Empty:
        break;
      case Hir::Kind::Literal:
        for (const char b : h.bytes) {
          const auto v = static_cast<std::uint8_t>(b);
          push(Inst{Kind::Range, v, v});
        }
        break;
      case Hir::Kind::Class:
        if (h.ranges.empty()) {
          // A class of nothing matches nothing: a range no byte falls in.
          push(Inst{Kind::Range, 1, 0});
          break;
        }
        alternatives(h.ranges.size(), [&](std::size_t i) {
          class_range(h.ranges[i].first, h.ranges[i].second);
        });
        break;
      case Hir::Kind::ByteClass:
        throw Error::no_bytes();
      case Hir::Kind::Look:
        throw Error::no_empty();
      case Hir::Kind::Repetition:
        repetition(h);
        break;
      case Hir::Kind::Capture:
        c(h.subs[0]);
        break;
      case Hir::Kind::Concat:
        for (const Hir& s : h.subs) c(s);
        break;
      case Hir::Kind::Alternation:
        alternatives(h.subs.size(), [&](std::size_t i) { c(h.subs[i]); });
        break;
    }
    check_size();
  }

  void repetition(const Hir& h) {
    if (!h.greedy) throw Error::no_lazy();
    const Hir& e = h.subs[0];
    for (std::uint32_t i = 0; i < h.min; ++i) {
      const std::size_t before = insts_.size();
      c(e);
      if (insts_.size() == before) break;  // an empty expression repeats to nothing
    }
    if (h.max) {
      std::vector<std::uint32_t> splits;
      for (std::uint32_t i = h.min; i < *h.max; ++i) {
        splits.push_back(placeholder(Kind::Split));
        c(e);
      }
      for (const std::uint32_t s : splits) set_split(s, s + 1, next_pc());
    } else {
      const std::uint32_t loop = placeholder(Kind::Split);
      c(e);
      const std::uint32_t jump = push(Inst{Kind::Jump, loop});
      set_split(loop, loop + 1, jump + 1);
    }
  }

  void class_range(std::uint32_t lo, std::uint32_t hi) {
    const std::vector<Utf8Sequence> seqs = utf8_sequences(lo, hi);
    if (seqs.empty()) throw std::logic_error("non-empty char class");
    alternatives(seqs.size(), [&](std::size_t i) {
      for (const ByteRange& r : seqs[i]) push(Inst{Kind::Range, r.lo, r.hi});
    });
  }

  std::size_t size_limit_;
  std::vector<Inst> insts_;
};

// Instruction numbers with constant-time insert, membership and clear,
// kept in insertion order.
class SparseSet {
 public:
  explicit SparseSet(std::size_t n) : dense_(n), sparse_(n) {}
  bool contains(std::uint32_t i) const {
    return sparse_[i] < size_ && dense_[sparse_[i]] == i;
  }
  void insert(std::uint32_t i) {
    dense_[size_] = i;
    sparse_[i] = static_cast<std::uint32_t>(size_);
    ++size_;
  }
  void clear() { size_ = 0; }
  std::span<const std::uint32_t> members() const { return {dense_.data(), size_}; }

 private:
  std::vector<std::uint32_t> dense_;
  std::vector<std::uint32_t> sparse_;
  std::size_t size_ = 0;
};

struct VecHash {
  std::size_t operator()(const std::vector<std::uint32_t>& v) const {
    std::uint64_t h = 14695981039346656037ULL;
    for (const std::uint32_t x : v) h = (h ^ x) * 1099511628211ULL;
    return static_cast<std::size_t>(h);
  }
};

class DfaBuilder {
 public:
  DfaBuilder(std::vector<Inst> insts, std::size_t size_limit)
      : size_limit_(size_limit), work_limit_(size_limit / INST_SIZE * 16) {
    dfa_.insts = std::move(insts);
    dfa_.states.reserve(16);
    cache_.reserve(STATE_LIMIT);
  }

  Dfa build() {
    const std::size_t n = dfa_.insts.size();
    SparseSet next(n);
    add(next, 0);
    const std::uint32_t start = cached_state(next);
    // Only a class of nothing at the very start leaves no start state.
    if (start == DEAD) return std::move(dfa_);
    std::vector<std::uint32_t> stack = {start};
    std::vector<bool> queued(1, true);
    // Bytes that no Range bound separates lead to the same state: the
    // bytes fall into classes, and each state is run once per class.
    std::array<bool, 257> class_start{};
    class_start[0] = true;
    for (const Inst& in : dfa_.insts) {
      if (in.kind == Inst::Kind::Range && in.a <= in.b) {
        class_start[in.a] = true;
        class_start[in.b + 1] = true;
      }
    }
    std::array<std::uint16_t, 256> class_of{};
    std::vector<std::pair<int, int>> classes;  // first and last byte
    for (int b = 0; b < 256; ++b) {
      if (class_start[b]) classes.emplace_back(b, b);
      classes.back().second = b;
      class_of[b] = static_cast<std::uint16_t>(classes.size() - 1);
    }
    // Per class, the instructions after the ranges that take its bytes, in
    // the order of the state's list.
    std::vector<std::vector<std::uint32_t>> targets(classes.size());
    while (!stack.empty()) {
      const std::uint32_t s = stack.back();
      stack.pop_back();
      for (auto& t : targets) t.clear();
      for (const std::uint32_t pc : dfa_.states[s].insts) {
        const Inst& in = dfa_.insts[pc];
        if (in.kind != Inst::Kind::Range) continue;
        for (std::size_t c = class_of[in.a]; c <= class_of[in.b]; ++c) targets[c].push_back(pc + 1);
        work_ += class_of[in.b] - class_of[in.a] + 1u;
      }
      std::uint32_t to = DEAD;
      for (std::size_t c = 0; c < classes.size(); ++c) {
        // Classes split by ranges of other states often lead alike here.
        if (c == 0 || targets[c] != targets[c - 1]) {
          next.clear();
          for (const std::uint32_t pc : targets[c]) add(next, pc);
          to = cached_state(next);
        }
        for (int b = classes[c].first; b <= classes[c].second; ++b) dfa_.states[s].next[b] = to;
        if (to != DEAD) {
          if (to >= queued.size()) queued.resize(to + 1, false);
          if (!queued[to]) {
            queued[to] = true;
            stack.push_back(to);
          }
        }
        if (dfa_.states.size() > STATE_LIMIT) throw Error::too_many_states(STATE_LIMIT);
        if (work_ > work_limit_) throw Error::compiled_too_big(size_limit_);
      }
    }
    return std::move(dfa_);
  }

 private:
  // Adds pc and everything reachable from it without consuming a byte.
  void add(SparseSet& set, std::uint32_t pc) {
    std::vector<std::uint32_t>& todo = todo_;
    todo.clear();
    todo.push_back(pc);
    while (!todo.empty()) {
      std::uint32_t i = todo.back();
      todo.pop_back();
      while (!set.contains(i)) {
        set.insert(i);
        ++work_;
        const Inst& in = dfa_.insts[i];
        if (in.kind == Inst::Kind::Jump) {
          i = in.a;
        } else if (in.kind == Inst::Kind::Split) {
          // The first target's reach goes before the second's.
          todo.push_back(in.b);
          i = in.a;
        } else {
          break;
        }
      }
    }
  }

  std::uint32_t cached_state(const SparseSet& set) {
    key_.clear();
    bool is_match = false;
    for (const std::uint32_t pc : set.members()) {
      const Inst& in = dfa_.insts[pc];
      if (in.kind == Inst::Kind::Match) {
        is_match = true;
        key_.push_back(pc);
      } else if (in.kind == Inst::Kind::Range && in.a <= in.b) {
        key_.push_back(pc);
      }
    }
    if (key_.empty()) return DEAD;
    work_ += key_.size();  // hashing and comparing the list
    const auto it = cache_.find(key_);
    if (it != cache_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(dfa_.states.size());
    DfaState st;
    st.insts = key_;
    st.next.fill(DEAD);
    st.is_match = is_match;
    dfa_.states.push_back(std::move(st));
    cache_.emplace(key_, id);
    return id;
  }

  const std::size_t size_limit_;
  // Nested repetitions make programs whose states hold most of their
  // instructions, and building their automaton would take seconds to
  // minutes under the state limit alone. The construction stops after 16
  // instruction visits per instruction the size limit allows (7 million,
  // about 0.1 s, by default); real patterns need far fewer.
  const std::uint64_t work_limit_;
  std::uint64_t work_ = 0;
  Dfa dfa_;
  std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, VecHash> cache_;
  std::vector<std::uint32_t> key_;
  std::vector<std::uint32_t> todo_;
};

}  // namespace

std::vector<Inst> compile(const Hir& hir, std::size_t size_limit) {
  return Compiler(size_limit).compile(hir);
}

Dfa build_dfa(std::vector<Inst> insts, std::size_t size_limit) {
  return DfaBuilder(std::move(insts), size_limit).build();
}

}  // namespace scrivel::fst::regex
