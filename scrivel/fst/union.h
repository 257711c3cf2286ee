// Merges the key streams of several FSTs into one ascending stream: each key
// comes once, with one IndexedValue per stream that holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "scrivel/fst/fst.h"

namespace scrivel::fst {

// A stream of (key, output) in ascending key order, as the union takes it.
class Streamer {
 public:
  virtual ~Streamer() = default;
  // The key stays valid until the next call.
  virtual std::optional<StreamItem> next() = 0;
};

// Hands a Stream<A> to the union; the stream's Fst and automaton must outlive it.
template <Automaton A>
class StreamOutput final : public Streamer {
 public:
  explicit StreamOutput(Stream<A> stream) : stream_(std::move(stream)) {}
  std::optional<StreamItem> next() override { return stream_.next(); }

 private:
  Stream<A> stream_;
};

struct IndexedValue {
  std::size_t index = 0;  // position of the stream in the union
  Output value = 0;
  bool operator==(const IndexedValue&) const = default;
};

struct UnionItem {
  std::span<const std::uint8_t> key;         // valid until the next call
  std::span<const IndexedValue> values;      // ascending output; equal outputs in no fixed order
};

class Union {
 public:
  explicit Union(std::vector<std::unique_ptr<Streamer>> streams);

  std::optional<UnionItem> next();

 private:
  struct Slot {
    std::vector<std::uint8_t> input;  // the stream's current key
    std::size_t idx = 0;
    Output output = 0;
  };
  // Reads the slot's stream; puts the slot on the heap, or drops it at the end.
  void refill(Slot slot);

  std::vector<std::unique_ptr<Streamer>> rdrs_;
  std::vector<Slot> heap_;  // a min-heap by (input, output)
  std::vector<IndexedValue> outs_;
  std::optional<Slot> cur_slot_;
};

class OpBuilder {
 public:
  OpBuilder& push(std::unique_ptr<Streamer> s) {
    streams_.push_back(std::move(s));
    return *this;
  }
  template <Automaton A>
  OpBuilder& push(Stream<A> s) {
    return push(std::make_unique<StreamOutput<A>>(std::move(s)));
  }
  Union union_() { return Union(std::move(streams_)); }

 private:
  std::vector<std::unique_ptr<Streamer>> streams_;
};

}  // namespace scrivel::fst
