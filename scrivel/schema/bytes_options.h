// Options of byte-string fields.
#pragma once

namespace scrivel::schema {

class BytesOptions {
 public:
  // Nothing enabled.
  BytesOptions() = default;

  BytesOptions& set_indexed(bool on = true) {
    indexed_ = on;
    return *this;
  }
  BytesOptions& set_fieldnorms(bool on = true) {
    fieldnorms_ = on;
    return *this;
  }
  BytesOptions& set_fast(bool on = true) {
    fast_ = on;
    return *this;
  }
  BytesOptions& set_stored(bool on = true) {
    stored_ = on;
    return *this;
  }

  bool is_indexed() const { return indexed_; }
  // Unlike numeric fields, the flag counts by itself.
  bool fieldnorms() const { return fieldnorms_; }
  bool is_fast() const { return fast_; }
  bool is_stored() const { return stored_; }

  friend bool operator==(const BytesOptions&, const BytesOptions&) = default;

 private:
  bool indexed_ = false;
  bool fieldnorms_ = false;
  bool fast_ = false;
  bool stored_ = false;
};

}  // namespace scrivel::schema
