// Options of byte-string fields. Nothing is enabled by default.
#pragma once

#include "scrivel/schema/field_flags.h"

namespace scrivel::schema {

class BytesOptions : public FieldFlags<BytesOptions> {
 public:
  // Unlike numeric fields, the flag counts by itself.
  bool fieldnorms() const { return fieldnorms_flag(); }

  friend bool operator==(const BytesOptions&, const BytesOptions&) = default;
};

}  // namespace scrivel::schema
