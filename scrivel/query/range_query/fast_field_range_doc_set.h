// RangeDocSet: the documents of one column whose value (any of their values,
// for a multivalued column) lies in an inclusive range, in increasing order.
//
// The column is scanned lazily in windows of documents: 128 at first,
// doubling after every window up to 65,536, then 100,000 per window, so a
// search stopped early reads little. A seek past the scanned part skips the
// documents in between, and one that lands 128 or more documents past the
// previous target starts again with small windows. One id buffer serves every
// window.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "scrivel/columnar/column.h"
#include "scrivel/docset/docset.h"

namespace scrivel::query::range_query {

using docset::DocId;
using docset::END_OF_DOCS;

inline constexpr std::uint32_t FIRST_FETCH_HORIZON = 128;
inline constexpr std::uint32_t MAX_FETCH_HORIZON = 100000;

template <typename T>
class RangeDocSet final : public docset::DocSet {
 public:
  // Stands on the first match. A range entirely outside the column's values
  // is exhausted at once, without reading a window.
  RangeDocSet(columnar::ValueRange<T> value_range, columnar::Column<T> column)
      : value_range_(value_range), column_(std::move(column)), num_docs_(column_.num_docs()) {
    docs_.reserve(32);
    const columnar::ColumnValues<T>& values = *column_.values();
    if (values.num_vals() == 0 || value_range_.start > values.max_value() || value_range_.end < values.min_value()) {
      next_fetch_start_ = END_OF_DOCS;
      return;
    }
    fetch_block();
  }

  DocId advance() override {
    if (pos_ < docs_.size()) ++pos_;
    if (pos_ >= docs_.size()) fetch_block();
    return doc();
  }

  DocId seek(DocId target) override {
    if (!last_seek_pos_opt_ || target - std::min(target, *last_seek_pos_opt_) >= FIRST_FETCH_HORIZON) {
      fetch_horizon_ = FIRST_FETCH_HORIZON;
    }
    last_seek_pos_opt_ = target;
    if (next_fetch_start_ != END_OF_DOCS && target > next_fetch_start_) next_fetch_start_ = target;
    for (;;) {
      while (pos_ < docs_.size() && docs_[pos_] < target) ++pos_;
      if (pos_ < docs_.size()) return docs_[pos_];
      fetch_block();
      if (pos_ >= docs_.size()) return END_OF_DOCS;
    }
  }

  DocId doc() const override { return pos_ < docs_.size() ? docs_[pos_] : END_OF_DOCS; }
  std::uint32_t size_hint() const override { return num_docs_ / 10; }
  std::uint64_t cost() const override { return static_cast<std::uint64_t>(static_cast<double>(num_docs_) * 0.8); }

  // Scan state, for tests and diagnostics: the first document not yet
  // scanned and the size of the next window.
  std::uint32_t next_fetch_start() const { return next_fetch_start_; }
  std::uint32_t fetch_horizon() const { return fetch_horizon_; }

 private:
  void fetch_block() {
    if (next_fetch_start_ >= num_docs_ || pos_ < docs_.size()) return;
    for (;;) {
      const bool at_end = fetch_window(fetch_horizon_);
      if (at_end) return;
      fetch_horizon_ = std::min(2 * fetch_horizon_, MAX_FETCH_HORIZON);
      if (pos_ < docs_.size()) return;
    }
  }

  // Loads the matches of the next `horizon` documents; true when the window
  // reached the end of the column.
  bool fetch_window(std::uint32_t horizon) {
    std::uint64_t end = static_cast<std::uint64_t>(next_fetch_start_) + horizon;
    const bool at_end = end >= num_docs_;
    if (at_end) end = num_docs_;
    const std::optional<DocId> last_doc = docs_.empty() ? std::nullopt : std::optional<DocId>(docs_.back());
    pos_ = 0;
    column_.get_docids_for_value_range(value_range_, {next_fetch_start_, static_cast<std::uint32_t>(end)}, &docs_);
    if (last_doc) {
      while (pos_ < docs_.size() && docs_[pos_] == *last_doc) ++pos_;
    }
    next_fetch_start_ = static_cast<std::uint32_t>(end);
    return at_end;
  }

  columnar::ValueRange<T> value_range_;
  columnar::Column<T> column_;
  std::uint32_t num_docs_;
  std::uint32_t next_fetch_start_ = 0;
  std::uint32_t fetch_horizon_ = FIRST_FETCH_HORIZON;
  std::vector<DocId> docs_;  // matches of the last window
  std::size_t pos_ = 0;      // the current one among them
  std::optional<DocId> last_seek_pos_opt_;
};

}  // namespace scrivel::query::range_query
