// The automaton interface that FST streams run while they walk keys, byte by
// byte. An automaton is any type with these members (no virtual calls: the
// stream is a template over it):
//   using State = ...;                 // copyable
//   State start() const;               // before any byte
//   bool is_match(const State&) const; // a key ending here is accepted
//   bool may_match(const State&) const;// some continuation can still be accepted
//   State accept(const State&, std::uint8_t) const;
// A stream drops a branch as soon as may_match is false for its state.
#pragma once

#include <concepts>
#include <cstdint>

namespace scrivel::fst {

template <typename A>
concept Automaton = requires(const A& a, const typename A::State& s, std::uint8_t b) {
  { a.start() } -> std::convertible_to<typename A::State>;
  { a.is_match(s) } -> std::convertible_to<bool>;
  { a.may_match(s) } -> std::convertible_to<bool>;
  { a.accept(s, b) } -> std::convertible_to<typename A::State>;
};

// Accepts every key.
struct AlwaysMatch {
  struct State {};
  State start() const { return {}; }
  bool is_match(const State&) const { return true; }
  bool may_match(const State&) const { return true; }
  State accept(const State&, std::uint8_t) const { return {}; }
};

}  // namespace scrivel::fst
