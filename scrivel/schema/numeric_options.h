// Options of the u64, i64, f64 and bool fields. Nothing is enabled by default.
#pragma once

#include "scrivel/schema/field_flags.h"

namespace scrivel::schema {

class NumericOptions : public FieldFlags<NumericOptions> {
 public:
  NumericOptions& set_coerce(bool on = true) {
    coerce_ = on;
    return *this;
  }

  // Field norms exist only for an indexed field.
  bool fieldnorms() const { return fieldnorms_flag() && is_indexed(); }
  // Kept in the schema only; nothing reads it.
  bool should_coerce() const { return coerce_; }

  friend bool operator==(const NumericOptions&, const NumericOptions&) = default;

 private:
  bool coerce_ = false;
};

}  // namespace scrivel::schema
