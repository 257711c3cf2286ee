// Options of the u64, i64, f64 and bool fields.
#pragma once

namespace scrivel::schema {

class NumericOptions {
 public:
  // Nothing enabled.
  NumericOptions() = default;

  NumericOptions& set_indexed(bool on = true) {
    indexed_ = on;
    return *this;
  }
  NumericOptions& set_fieldnorms(bool on = true) {
    fieldnorms_ = on;
    return *this;
  }
  NumericOptions& set_fast(bool on = true) {
    fast_ = on;
    return *this;
  }
  NumericOptions& set_stored(bool on = true) {
    stored_ = on;
    return *this;
  }
  NumericOptions& set_coerce(bool on = true) {
    coerce_ = on;
    return *this;
  }

  bool is_indexed() const { return indexed_; }
  // Field norms exist only for an indexed field.
  bool fieldnorms() const { return fieldnorms_ && indexed_; }
  // The flag as set, whether or not the field is indexed.
  bool fieldnorms_flag() const { return fieldnorms_; }
  bool is_fast() const { return fast_; }
  bool is_stored() const { return stored_; }
  // Kept in the schema only; nothing reads it.
  bool should_coerce() const { return coerce_; }

  friend bool operator==(const NumericOptions&, const NumericOptions&) = default;

 private:
  bool indexed_ = false;     // values are terms of the inverted index
  bool fieldnorms_ = false;  // wanted; effective only with indexed_
  bool fast_ = false;        // values are a column
  bool stored_ = false;      // values go to the document store
  bool coerce_ = false;
};

}  // namespace scrivel::schema
