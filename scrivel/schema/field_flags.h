// The four flags that the numeric, date, bytes and IP options share, with
// chainable setters that return the concrete options type.
#pragma once

namespace scrivel::schema {

template <typename Options>
class FieldFlags {
 public:
  Options& set_indexed(bool on = true) {
    indexed_ = on;
    return self();
  }
  Options& set_fieldnorms(bool on = true) {
    fieldnorms_ = on;
    return self();
  }
  Options& set_fast(bool on = true) {
    fast_ = on;
    return self();
  }
  Options& set_stored(bool on = true) {
    stored_ = on;
    return self();
  }

  bool is_indexed() const { return indexed_; }
  bool is_fast() const { return fast_; }
  bool is_stored() const { return stored_; }
  // The field-norm flag as set; each options type says when it takes effect.
  bool fieldnorms_flag() const { return fieldnorms_; }

  friend bool operator==(const FieldFlags&, const FieldFlags&) = default;

 protected:
  FieldFlags() = default;

 private:
  Options& self() { return static_cast<Options&>(*this); }

  bool indexed_ = false;     // values are terms of the inverted index
  bool fieldnorms_ = false;  // a field norm per document is wanted
  bool fast_ = false;        // values are a column
  bool stored_ = false;      // values go to the document store
};

}  // namespace scrivel::schema
