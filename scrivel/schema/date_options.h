// Options of date fields.
#pragma once

#include "scrivel/common/datetime.h"

namespace scrivel::schema {

class DateOptions {
 public:
  // Nothing enabled; the column keeps whole seconds.
  DateOptions() = default;

  DateOptions& set_indexed(bool on = true) {
    indexed_ = on;
    return *this;
  }
  DateOptions& set_fieldnorms(bool on = true) {
    fieldnorms_ = on;
    return *this;
  }
  DateOptions& set_fast(bool on = true) {
    fast_ = on;
    return *this;
  }
  DateOptions& set_stored(bool on = true) {
    stored_ = on;
    return *this;
  }
  DateOptions& set_precision(common::DateTimePrecision precision) {
    precision_ = precision;
    return *this;
  }

  bool is_indexed() const { return indexed_; }
  // Field norms exist only for an indexed field.
  bool fieldnorms() const { return fieldnorms_ && indexed_; }
  bool fieldnorms_flag() const { return fieldnorms_; }
  bool is_fast() const { return fast_; }
  bool is_stored() const { return stored_; }
  // The precision at which dates are written to the column.
  common::DateTimePrecision get_precision() const { return precision_; }

  friend bool operator==(const DateOptions&, const DateOptions&) = default;

 private:
  bool indexed_ = false;
  bool fieldnorms_ = false;  // effective only with indexed_
  bool fast_ = false;
  bool stored_ = false;
  common::DateTimePrecision precision_ = common::DateTimePrecision::Seconds;
};

}  // namespace scrivel::schema
