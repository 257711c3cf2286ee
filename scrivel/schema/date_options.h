// Options of date fields. Nothing is enabled by default; the column keeps
// whole seconds.
#pragma once

#include "scrivel/common/datetime.h"
#include "scrivel/schema/field_flags.h"

namespace scrivel::schema {

class DateOptions : public FieldFlags<DateOptions> {
 public:
  DateOptions& set_precision(common::DateTimePrecision precision) {
    precision_ = precision;
    return *this;
  }

  // Field norms exist only for an indexed field.
  bool fieldnorms() const { return fieldnorms_flag() && is_indexed(); }
  // The precision at which dates are written to the column.
  common::DateTimePrecision get_precision() const { return precision_; }

  friend bool operator==(const DateOptions&, const DateOptions&) = default;

 private:
  common::DateTimePrecision precision_ = common::DateTimePrecision::Seconds;
};

}  // namespace scrivel::schema
