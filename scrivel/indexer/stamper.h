// Stamper: the source of operation stamps (opstamps), shared by the index
// writer and the segment updater. Every add, delete, commit and merge
// consideration takes one; they are distinct and increase in the order they
// are taken.
#pragma once

#include <atomic>
#include <memory>

#include "scrivel/index/index_meta.h"

namespace scrivel::indexer {

using index::Opstamp;

class Stamper {
 public:
  // The first stamp taken is `opstamp`.
  explicit Stamper(Opstamp opstamp) : counter_(std::make_shared<std::atomic<Opstamp>>(opstamp)) {}

  // Returns the current value and moves the counter on by one. Copies share
  // the counter.
  Opstamp stamp() const { return counter_->fetch_add(1); }

 private:
  std::shared_ptr<std::atomic<Opstamp>> counter_;
};

}  // namespace scrivel::indexer
